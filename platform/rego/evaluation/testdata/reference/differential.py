#!/usr/bin/env python3
"""A random differential run of ref-head rules whose keys are constants of
mixed types (strings, numbers, booleans, null) beside keys bound by their
bodies, with defaults, `with` replacements and lookups by keys of every type.
Each generated module is evaluated by the reference engine (the oracle) and
by our rego_eval; the modules they answer differently are printed (and, with
--out, written one JSON object a line). Neither the build nor the tests run
it:

    python3 differential.py [--count N] [--seed S] [--jobs J] [--out FILE]
                            [--opa PATH] [--ours PATH]

Keys 1 and 1.0 are the same key for our engine and not always for the
reference: the generator writes no number that equals another of a different
text, and no string key that reads as a number beside one.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OURS = os.path.join(HERE, "../../../../../build/platform/rego/tools/rego_eval")

HEADS = ["a", "b", "h"]
STRING_KEYS = ['"x"', '"y"', '"z"']
CONST_KEYS = STRING_KEYS + ["1", "2", "80", "-1", "1.5", "true", "false", "null"]
# Lookups may also use strings that read as the other constants.
LOOKUP_KEYS = CONST_KEYS + ['"1"', '"80"', '"true"', '"null"']
VALUES = ["0", "1", '"s"', "[]", "[1, 2]", "{}", '{"q": 1}', "{3}", "true", "null"]
ELEMENTS = ["1", "2", '"e"', "true"]


def key_text(k):
    """A key as a head or reference writes it: dotted for names."""
    if k.startswith('"') and k[1:-1].isidentifier():
        return "." + k[1:-1]
    return "[" + k + "]"


def gen_rule(rnd):
    head = rnd.choice(HEADS)
    keys = [rnd.choice(CONST_KEYS) for _ in range(rnd.randint(0, 3))]
    # Keys bound by the body: k, and sometimes j after it.
    names = {}
    if keys and rnd.random() < 0.3:
        names[rnd.randrange(len(keys))] = "k"
        if len(keys) > 1 and rnd.random() < 0.3:
            free = [i for i in range(len(keys)) if i not in names]
            names[rnd.choice(free)] = "j"
    ref = head + "".join("[%s]" % names[i] if i in names else key_text(k) for i, k in enumerate(keys))
    var = names or None
    body = []
    for name in sorted(names.values()):
        dom = rnd.sample(CONST_KEYS, rnd.randint(0, 2))
        body.append("some %s in [%s]" % (name, ", ".join(dom)))
    kind = rnd.random()
    if kind < 0.2 and var is None:
        return "default %s := %s" % (ref, rnd.choice(VALUES))
    if kind < 0.4:
        head_text = "%s contains %s" % (ref, rnd.choice(ELEMENTS))
    else:
        head_text = "%s := %s" % (ref, rnd.choice(VALUES + ["input.v"]))
    r = rnd.random()
    if r < 0.2:
        body.append("false")
    elif r < 0.3:
        body.append("input.on")
    if not body:
        return head_text
    return head_text + " if { " + "; ".join(body) + " }"


def gen_ref(rnd):
    head = rnd.choice(HEADS)
    return "data.p." + head + "".join(key_text(rnd.choice(LOOKUP_KEYS)) for _ in range(rnd.randint(0, 3)))


def gen_lookup(rnd, i):
    ref = gen_ref(rnd)
    form = rnd.random()
    if form < 0.35:
        return "r%d := y if { y := %s }" % (i, ref)
    if form < 0.5:
        return "r%d if { %s == %s }" % (i, ref, rnd.choice(VALUES))
    if form < 0.6:
        return "r%d if { not %s }" % (i, ref)
    if form < 0.7:
        return "r%d := {k: v | some k; v := %s[k]}" % (i, ref)
    if form < 0.75:
        return "r%d := count(%s)" % (i, ref)
    if form < 0.8:
        return "r%d := [x | some x; %s[x] == %s]" % (i, ref, rnd.choice(VALUES))
    target = gen_ref(rnd)
    if rnd.random() < 0.8:
        # Replacements mostly at paths of strings, which the reference allows.
        target = "data.p." + rnd.choice(HEADS) + "".join(
            key_text(rnd.choice(STRING_KEYS)) for _ in range(rnd.randint(0, 2)))
    return "r%d := y if { y := %s with %s as %s }" % (i, ref, target, rnd.choice(VALUES))


def gen_module(rnd):
    rules = [gen_rule(rnd) for _ in range(rnd.randint(1, 4))]
    lookups = [gen_lookup(rnd, i) for i in range(rnd.randint(0, 3))]
    queries = ["data.p"]
    if rnd.random() < 0.5:
        queries.append(gen_ref(rnd))
    if rnd.random() < 0.2:
        queries.append(gen_ref(rnd) + "[x]")
    return "package p\n\n" + "\n".join(rules + lookups) + "\n", queries


def rule_path_query(rnd, module):
    rules = [l for l in module.splitlines()[2:] if l and not l.startswith("r")]
    ref = rnd.choice(rules).removeprefix("default ").split(" ")[0]
    for name in ("[k]", "[j]"):
        ref = ref.replace(name, key_text(rnd.choice(CONST_KEYS)))
    return "data.p." + ref + "".join(key_text(rnd.choice(LOOKUP_KEYS)) for _ in range(rnd.randint(0, 1)))


def answer(cmd, d, query, input_path):
    args = cmd + ["--format", "json", "-d", os.path.join(d, "t.rego")]
    if input_path:
        args += ["-i", input_path]
    out = subprocess.run(args + [query], capture_output=True, text=True, cwd=d).stdout
    try:
        doc = json.loads(out)
    except ValueError:
        return {"unreadable": out}
    if "errors" in doc:
        errs = []
        for e in doc["errors"]:
            loc = e.get("location") or {}
            errs.append([e.get("code"), e.get("message", "").replace(d + os.sep, ""), loc.get("row"), loc.get("col")])
        return {"errors": errs}
    return {"result": [[x["value"] for x in r["expressions"]] + [r.get("bindings")] for r in doc.get("result", [])]}


def run_one(opa, ours, seed):
    rnd = random.Random(seed)
    module, queries = gen_module(rnd)
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "t.rego"), "w") as f:
            f.write(module)
        input_path = None
        if rnd.random() < 0.5:
            input_path = os.path.join(d, "input.json")
            with open(input_path, "w") as f:
                json.dump({"on": True, "v": rnd.choice([1, "s", [1], {"q": 1}])}, f)
        # Sometimes a lookup along a rule's own path, its variables given
        # keys: it meets the values of rules keyed by variables and of the
        # rules below them (drawn last, so a seed keeps its module).
        if rnd.random() < 0.5:
            queries.append(rule_path_query(rnd, module))
        diffs = []
        for q in queries:
            want = answer([opa, "eval"], d, q, input_path)
            got = answer([ours], d, q, input_path)
            if want != got:
                diffs.append({"query": q, "want": want, "got": got})
    return {"seed": seed, "module": module, "input": input_path is not None, "diffs": diffs}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--out")
    ap.add_argument("--opa", default=os.path.expanduser("~/go/bin/opa"))
    ap.add_argument("--ours", default=DEFAULT_OURS)
    a = ap.parse_args()
    seeds = range(a.seed * 1000003, a.seed * 1000003 + a.count)
    bad = 0
    out = open(a.out, "w") if a.out else None
    with ThreadPoolExecutor(a.jobs) as pool:
        for r in pool.map(lambda s: run_one(a.opa, a.ours, s), seeds):
            if not r["diffs"]:
                continue
            bad += 1
            if out:
                out.write(json.dumps(r) + "\n")
            else:
                print("seed %d:\n%s" % (r["seed"], r["module"]))
                for x in r["diffs"]:
                    print("  %s\n    want %s\n    got  %s" % (x["query"], json.dumps(x["want"]), json.dumps(x["got"])))
    print("%d of %d modules answered otherwise" % (bad, a.count), file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
