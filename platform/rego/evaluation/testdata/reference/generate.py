#!/usr/bin/env python3
"""Writes the expected answers of the evaluation cases below by running the
reference Rego engine (`opa eval --format json`, the oracle; never needed by
the build or the tests):

    python3 generate.py [path/to/opa]

Each case compiles its modules (test-0.rego, test-1.rego, ...; with "bytes",
each character of a module is one byte of its file) with `data`
as base document and evaluates `query` with `input`; the golden keeps the
rows (expression values and bindings) or the errors as the reference prints
them, less its evaluation stack.
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OPA = sys.argv[1] if len(sys.argv) > 1 else os.path.expanduser("~/go/bin/opa")

NEGATION_MODULE = """package t

f(x) if x == 1
g(x) := x
h(_) := true
k(_) := false
one(x) if x == [1]
g2(x) := x if x > 5
undef if false
undefn := 1 if false

call_arg if not f(input.missing)
call_arg_any if not h(input.missing)
builtin_arg if not startswith(input.missing, "a")
builtin_count if not count(input.missing)
ref_key if not input.obj[input.missing]
ref_key_present if not input.obj[input.k]
ref_key_call if not input.obj[lower(input.missing)]
ref_key_local if { x := input.obj; not x[input.missing] }
ref_local_head if { x := input.obj; not h(x.missing) }
ref_local_kept if { x := input.obj; not x.missing }
nested_call if not h(g(input.missing))
nested_undefined_call if not h(g2(1))
nested_builtin if not abs(g2(1))
call_itself_kept if not g2(1)
bare_ref if not input.missing
bare_input if not h(input)
rule_arg if not h(undef)
data_arg if not h(data.t.nothing)
compare_kept if not input.missing == 1
compare_reversed_kept if not 1 == input.missing
unify_kept if not input.missing = 1
compare_call if not g2(1) == 1
compare_key if not input.obj[input.missing] == 1
compare_composite if not [input.missing] == [1]
compare_rule_kept if not undefn == 1
not_equal if not input.missing != 1
less_than if not input.missing < 1
membership if not input.missing in [1]
arithmetic if not input.missing + 1 == 2
array_arg if not h([input.missing])
object_value_arg if not h({"k": input.missing})
object_key_arg if not h({input.missing: 1})
set_arg if not h({input.missing})
comprehension_arg if not one([x | some x in input.missing])
with_other if not h(input.missing) with input.other as 1
with_target if not f(input.y) with input.y as 2
with_target_holds if not f(input.y) with input.y as 1
with_function if not h(input.y) with input.y as 1 with h as k
in_every if { every x in [1] { x; not h(input.missing) } }
in_comprehension := [1 | not h(input.missing)]
in_comprehension_kept := [1 | not input.missing == 1]
iterated contains x if { not g2(input.arr[x]); [0, 1, 5][x] }
iterated_with contains x if { not g2(input.arr[x]) with input.arr as [9, 0]; [0, 1, 5][x] }
"""

NEGATION_INPUT = {"obj": {"a": 1}, "k": "b", "arr": [1, 2], "y": 3}

EMPTY_ARGS_V1 = """package t

foo() := {"a": 1}

bar() = x if {
	x := 2
}

baz() if true

qux() if { input.x }

count() := 3

a.b() := 4

default d() := 5

use := foo.a

use_bar := bar + 1
"""

EMPTY_ARGS_V0 = """package t

foo() = {"a": 1}

bar() = x {
	x := 2
}

baz() {
	true
}

qux() = 3 { input.x }

use := foo.a
"""

BASE = {"2": "two", "1e0": "e", "nested": {"2": "n2", "x": [10, 20, 30]}, "a": {"1.5": "f"}}

BIG = "100000000000000000000"

SCHEMAS = {
    "names every interface": "interface IA { a: Int } interface IIA implements IA { a: Int b: Int } "
                             "type T implements IIA & IA { a: Int b: Int } type Query { t: T }",
    "misses an interface of its interface": "interface IA { a: Int } interface IIA implements IA { a: Int b: Int } "
                                            "type T implements IIA { a: Int b: Int } type Query { t: T }",
    "interface misses an interface of its interface": "interface IA { a: Int } interface IIA implements IA { a: Int } "
                                                      "interface III implements IIA { a: Int } type Query { x: Int }",
    "interface names itself": "interface IA implements IA { a: Int } type Query { x: Int }",
    "interfaces name each other": "interface IA implements IB { a: Int } interface IB implements IA { a: Int } "
                                  "type Query { x: Int }",
    "misses a field": "interface IA { a: Int } interface IIA implements IA { b: Int } type Query { x: Int }",
}

def module(body):
    return "package t\n\n" + body + "\n"


def zero_arg(note, rules, query="data.t", **kw):
    return dict({"note": note, "modules": [module(rules)], "input": {"x": 5}, "query": query}, **kw)


# Calls without arguments of rules that are not functions: the rule's value
# while the type of that value is unknown, an undefined function otherwise.
ZERO_ARG_CALLS = [
    zero_arg("value from input", "s() := input.x\n\nr := s()"),
    zero_arg("value from a body", "s() := y if { y := input.x }\n\nr := s()"),
    zero_arg("one of two bodies from input", 's() := "one" if input.y\n\ns() := input.x if not input.y\n\nr := s()'),
    zero_arg("base document", "s() := data.q.z\n\nr := s()", data={"q": {"z": 3}}),
    zero_arg("rule without parentheses", "s := input.x\n\nr := s()"),
    zero_arg("called with its expected value", "s := input.x\n\nd if s(5)\n\ne if s(6)"),
    zero_arg("bare call", "s() := input.x\n\nb if s()", input={"x": False}),
    zero_arg("in a comparison", "s() := input.x\n\nb if s() == 5"),
    zero_arg("in a query", "s() := input.x", query="data.t.s()"),
    zero_arg("assigned in a query", "s() := input.x", query="x := data.t.s()"),
    {"note": "v0 bodies", "v0": True, "input": {}, "query": "data.t",
     "modules": ['package t\n\ns() = out { not input.x; out = "none" }\n\ns() = out { out = input.x }\n\n'
                 't { s() == "none" }\n']},
    zero_arg("string", 's() := "one"\n\nr := s()'),
    zero_arg("number from a body", "s() := y if { y := 3 }\n\nr := s()"),
    zero_arg("array of input", "s() := [input.x]\n\nr := s()"),
    zero_arg("arithmetic", "s() := input.x + 1\n\nr := s()"),
    zero_arg("built-in result", "s() := count(input)\n\nr := s()"),
    zero_arg("string under a condition", 's() := "one" if input.x\n\nr := s()'),
    zero_arg("string or number", 's() := "a" if input.y\n\ns() := 1 if input.x\n\nr := s()'),
    zero_arg("partial set", "s contains 1\n\nr := s()"),
    zero_arg("one argument too many", "s() := input.x\n\nr := s(1)"),
    zero_arg("two arguments", 's() := "a"\n\nd if s(5, 1)'),
]


def unsafe(body):
    return {"note": body.replace("\n", "; "), "modules": [module("b if {\n\t" + body.replace("\n", "\n\t") + "\n}")],
            "query": "data.t"}


UNSAFE_VARS = [unsafe(b) for b in [
    "x := d.e", "x := d", "x = d", "x = d.e", "x := d\ny = x", "[x, y] := d", "x := d\nx > 1", "x := [d]",
    "x := d + 1", "x := d[y]", "x := d\nz := x", "d[y]", "y = x\nx = d", "count(d[y], x)", "not d[y]",
    "x := [y | y := d[_]]", "a := 1\nb = a + c", "every k in d { k }", "every k in [1, y] { k }",
    "every k in d[z] { k }", "every k in d[z] { k; z }", "every k in d { k; d }", "every k in [1] { k; y }",
]]

EVERY_DOMAIN = """package t

d := {"a": [1], "b": [-1]}

positive contains z if {
	every k in d[z] { k > 0 }
}

negative contains z if {
	every k in d[z] { k < 0 }
}

used_in_body if {
	every k in d[z] { k < 0; z == "b" }
}

used_after if {
	every k in d[z] { k < 0 }
	z == "b"
}

local if {
	x := {"a": [1]}
	every k in x[z] { k }
}

from_input if {
	every k in input.o[z] { k }
}
"""


# Keys of every's domain are bound by it, as `x := d[z]` would bind them.
EVERY_DOMAINS = [
    {"note": "rules", "modules": [EVERY_DOMAIN], "input": {"o": {"a": [1], "b": [0]}}, "query": "data.t"},
    {"note": "query", "modules": [EVERY_DOMAIN], "query": "every k in data.t.d[z] { k > 0 }"},
]


def text(note, src, query="data.t"):
    """A module given as bytes (Latin-1 code points in the JSON file)."""
    return {"note": note, "modules": [src.decode("latin-1")], "bytes": True, "query": query}


# Module text read as the reference reads it: bytes that are no UTF-8, a
# byte-order mark, NUL; the errors after them; what other text still reads.
SOURCE_TEXT = [
    text("byte in a comment", b"package t\n\n# caf\xe9\np := 1\n"),
    text("two bytes in a comment", b"package t\n\n# caf\xe9\xe9\np := 1\n"),
    text("byte in a rule value string", b'package t\n\np := "caf\xe9"\n'),
    text("byte in a body string", b'package t\n\np if { input.x == "caf\xe9" }\n'),
    text("byte in an operand string", b'package t\n\np := 1 + "caf\xe9"\n'),
    text("byte in an array string", b'package t\n\np := [1, "caf\xe9"]\n'),
    text("byte after a name", b"package t\n\np\xe9 := 1\n"),
    text("byte after a number", b"package t\n\np := 1\xe9\n"),
    text("byte after a space", b"package t\n\np := 1 \xe9 1\n"),
    text("byte at the start of a line", b"package t\n\np if {\n\tx := 1\n\xe9}\n"),
    text("byte at the start of the text", b"\xe9package t\n"),
    text("byte in a package path", b"package t\xe9\n"),
    text("byte in an import path", b"package t\n\nimport data.x\xe9\n"),
    text("byte after default", b"package t\n\ndefault p\xe9 := 1\n"),
    text("byte after a rule that lacks if", b"package t\n\np { true }\n\n# \xe9\n"),
    text("byte in a METADATA block", b"package t\n\n# METADATA\n# description: caf\xe9\np := 1\n"),
    text("byte after a METADATA block", b"package t\n\n# METADATA\n# title: x\n# description: caf\xe9\np := 1\n"),
    text("surrogate in a string", b'package t\n\np := "\xed\xa0\x80"\n'),
    text("overlong form in a string", b'package t\n\np := "\xc0\x80"\n'),
    text("escape then byte", b'package t\n\np := "\\q\xe9"\n'),
    text("byte in a raw string", b"package t\n\np := `a\xe9b`\n"),
    text("byte before the next statement", b"package t\nimport future.keywords.and\n\np if {\n\tx := input.a\n} and input.b\n\nq\xe9 if true\n"),
    text("byte-order mark at the start", b"\xef\xbb\xbfpackage t\n\np := 1\n"),
    text("byte-order mark before a comment", b"\xef\xbb\xbf# c\npackage t\n\np := \"\xc3\xa9\"\n"),
    text("byte-order mark alone", b"\xef\xbb\xbf"),
    text("byte-order mark after a space", b"package t\n\np := 1 \xef\xbb\xbf\n"),
    text("byte-order mark in a string", b'package t\n\np := "\xef\xbb\xbf"\n'),
    text("NUL after a number", b"package t\n\np := 1\x00\n"),
    text("NUL in a string", b'package t\n\np := "\x00"\n'),
    text("other control characters in a string", b'package t\n\np := "a\x01\tb"\n'),
    text("UTF-8 text", b'package t\n\n# caf\xc3\xa9 \xe2\x9c\x93\np := "caf\xc3\xa9 \xe2\x9c\x93 \xef\xbf\xbd"\n'),
    text("short unicode escape", b'package t\n\np := "\\u12x"\n'),
    text("backslash at the end", b'package t\n\np := "\\'),
    text("empty text", b""),
    text("comments only", b"# c\n\n"),
    text("operand in error in a rule value", b"package t\n\np := 1 + }\n"),
    text("operand in error in an array", b"package t\n\np := [1 + \x01]\n"),
    text("else value in error", b"package t\n\np := 1 if { false } else := }\n"),
    text("group not closed", b"package t\nimport future.keywords.or\n\nq if (input.a or input.b]\n"),
    text("rego import", b"package t\n\nimport rego.v3\n"),
    text("future import alias", b"package t\n\nimport future.keywords as x\n"),
    text("rules without if, then an error", b"package t\n\np { true }\n\nq := }\n"),
    text("rules without if", b"package t\n\np[x] { x := 1 }\nq { true }\n"),
    text("METADATA without a block", b"package t\n\n# METADATA\n\n# title: x\np := 1\n"),
    text("METADATA after code", b"package t\n\np := 1 # METADATA\n"),
    text("METADATA that does not read", b"package t\n\n# METADATA\n# title: [\np := 1\n"),
    text("METADATA scope", b"package t\n\n# METADATA\n# scope: bogus\np := 1\n"),
]

# References into values whose type is known must reach something.
UNDEFINED_REFS = [
    {"note": "four in a module", "query": "data.t", "modules": [module(
        'obj := {"a": 1, "b": {"c": 2}}\n\n'
        "p if {\n\tv := data.t.obj.b\n\tv.d == 1\n}\n\n"
        "q if data.t.obj.b[k].e\n\n"
        "r if {\n\tx := [1, 2]\n\tx[5]\n}\n\n"
        's if {\n\tx := {"a": 1}\n\tx.a.b\n}')]},
    {"note": "a rule by its name", "query": "data.t", "modules": [module(
        'obj := {"a": 1, "b": {"c": 2}}\n\np if {\n\tv := obj.b\n\tv.d == 1\n}')]},
    {"note": "keys", "query": "data.t", "modules": [module(
        'a if { x := {1: "a", "b": 2}; x.c }\n'
        'b if { x := {true: 1}; x.a }\n'
        'c if { x := {"a": 1}; k := 1; x[k] }\n'
        'd if { x := [1]; k := "a"; x[k] }\n'
        'e if { x := {"a": 1}; x[["a"]] }\n'
        'f if { x := {"a": 1}; x[null] }\n'
        'g if { x := {1, "a"}; x[true] }\n'
        'h if { x := {k: 1 | k := "a"}; x[1] }\n'
        'i if { x := {"1": 1}; x[1] }')]},
    {"note": "indexes", "query": "data.t", "modules": [module(
        'a if { x := [1, "a"]; x[2] }\n'
        'b if { x := [1, "a"]; x[-1] }\n'
        'c if { x := [1, 2]; x[1.0] }\n'
        'd if { x := split("a", ","); x[1.5] }\n'
        'e if { x := split("a", ","); x.foo }\n'
        'f if { x := []; x[0] }\n'
        'g if { x := {}; x.a }\n'
        'h if { x := [1]; x[true] }')]},
    {"note": "what is no composite", "query": "data.t", "modules": [module(
        'a if { x := [1, "a"]; some i; x[i].y }\n'
        'b if { x := count([1]); x.foo }\n'
        'c if { x := concat(",", ["a"]); x[0] }\n'
        'd if { x := null; x.a }\n'
        'e if { x := {y | y := 1}; x[1].a }\n'
        'f if { x := {"a": {"b": 1}}; x.a.b.c }')]},
    {"note": "members of several types", "query": "data.t", "modules": [module(
        'a if { x := [1, {"a": 1}]; x[_].b }\n'
        'b if { x := [{"b": 1}, {"a": 1}]; x[_].c }\n'
        'c if { x := [[1], {"a": 1}]; x[_][0] }\n'
        'd if { x := ["s", {"a": 1}]; x[_].a }\n'
        'e if { q; x := [{"a": 1}]; x[_].b }\n'
        'q if input[_]')]},
    {"note": "places", "query": "data.t", "modules": [module(
        'h1 := x.b if { x := {"a": 1} }\n'
        'h2 contains x.b if { x := {"a": 1} }\n'
        'h3[x.b] := 1 if { x := {"a": 1} }\n'
        'c1 := [x.b | x := {"a": 1}]\n'
        'w1 if { x := {"a": 1}; y := 1 with input.z as x.b }\n'
        'n1 if { x := {"a": 1}; not x.b == 1 }\n'
        'e1 if { x := {"a": 1}; every y in [1] { y; x.b } }\n'
        'f1 if { f(1).b }\n'
        'f(x) := {"a": x}')]},
    {"note": "rules", "query": "data.t", "modules": [module(
        "ps contains 1\n"
        'po[k] := 1 if { k := "a" }\n'
        'el := 1 if { false } else := "s"\n'
        'default df := {"a": 1}\n'
        'df := {"b": 2} if { input.x }\n'
        "r1 if { data.t.ps.a }\n"
        "r2 if { data.t.po.a.b }\n"
        "r3 if { data.t.el.a }\n"
        "r4 if { data.t.df.c }\n"
        "r5 if { data.t.po[_].b }")]},
    {"note": "what is not checked", "query": "data.t", "input": {"k": "a"}, "modules": [module(
        'a if { x := {"a": 1}; x[input.k] }\n'
        'b if { x := {"a": 1}; y := "b"; x[y] }\n'
        'c if { x := json.unmarshal("{}"); x.foo.bar }\n'
        'd if { x := {"a": 1}; x[upper("b")] }\n'
        'e if { x := split("a", ","); x[100] }\n'
        'f if { every x in [{"a": 1}] { x.c } }\n'
        'g if { x := {1: 1}; x[1.0] }\n'
        "h if { data.t.pk.z }\n"
        "pk.x := 1\n"
        'fb(x) := y if { y := x.b; upper(x) }')]},
    {"note": "general ref heads", "query": "data.t.p.b.r", "modules": [module(
        'p[q].r contains s if {\n\tx := ["a", "b", "c"]\n\tq := x[_]\n\ts := x[_]\n\tq != s\n}\n\n'
        'p.b.r contains "foo"\n\n'
        "x if data.t.p.b.r.c")]},
    {"note": "after an invalid call", "query": "data.t", "modules": [module('m if { x := [1] + [2]; x.a }')]},
    {"note": "in a query", "query": 'x := {"a": 1}; x.b'},
    {"note": "wildcards by their place in the module", "query": "data.t", "modules": [module(
        'q if { input[_]; input[_] }\n\np if { x := [{"a": 1}]; x[_].b }')]},
    # A union's empty objects and sets give no member to a variable key;
    # arrays still give theirs.
    *[{"note": "variable key into a union of " + note, "query": "data.t",
       "modules": [module("r if { x := %s[_]; x[y] }" % arr)]}
      for note, arr in [("a number and an empty object", "[1, {}]"), ("a number and an empty array", "[1, []]"),
                        ("an empty object and an empty array", "[{}, []]"), ("a string and an empty object", '[{}, "s"]'),
                        ("an empty set and a number", "[set(), 1]"), ("a number and an object", '[1, {"a": 1}]')]],
    {"note": "variable key into a union with an empty object, in a comprehension", "query": "data.t",
     "modules": [module("r := [y | x := [1, {}][_]; x[y] == 1]")]},
    {"note": "variable key into an empty object", "query": "data.t", "modules": [module("r if { x := {}; x[y] }")]},
    {"note": "rule of an empty object and a number by a variable key", "query": "data.t",
     "modules": [module("h := {}\n\ndefault h := 0\n\nr0 := {k: v | some k; v := data.t.h[k]}")]},
    # A key into a union none of whose members has one is of no type,
    # equal to nothing but a variable.
    *[{"note": "key of no type " + note, "query": "data.t", "modules": [module(body)]}
      for note, body in [
          ("into a rule of a string and an empty array", 'b := "s"\n\nb := []\n\nr0 if { data.t.b[x] == {3} }'),
          ("into a rule of a string and an empty array, in a comprehension",
           'b := "s"\n\nb := []\n\nr0 := [x | some x; data.t.b[x] == {3}]\n\nr2 if { 1 == "s" }'),
          ("into an empty array alone", "r0 if { x := []; x[y] == {3} }"),
          ("into a union of a string and an empty array", 'r0 if { x := ["s", []][_]; x[y] == {3} }'),
          ("into a union of a number and an empty array", "r0 if { x := [1, []][_]; x[y] == 1 }"),
          ("bound to a variable", 'r0 if { x := ["s", []][_]; x[y] = z }'),
          ("into a union with an empty array and object", 'r0 if { x := ["s", [], {}][_]; x[y] == 1 }'),
          ("beside an array with an element", 'r0 if { x := ["s", [1], {}][_]; x[y] == 1 }')]],
]

def shape(note, body, v0=False):
    c = {"note": note + (" (v0)" if v0 else ""), "modules": [module(body)], "query": "data.t"}
    if v0:
        c["v0"] = True
    return c


# Modules one engine might run and the other refuse: statements named after
# built-ins, rego.v1 imported after rules, repeated imports, refs in function
# heads, parenthesised heads, METADATA blocks without a scope or a rule.
MODULE_SHAPES = [s for note, body, versions in [
    ("a built-in's name as a statement", 'startswith("a", "b")', (False, True)),
    ("a built-in's name with a rule before", "p := 1\nabs(1)\ncount(2)", (False,)),
    ("a dotted built-in's name", "io.jwt.decode(x)", (False,)),
    ("a deprecated built-in's name", "any(1)", (True,)),
    ("an internal built-in's name", "internal.member_2(1, 2)", (False,)),
    ("another function's name", "foo.bar(x)", (False,)),
    ("a built-in's name as a function rule", "startswith(x) := 1", (False,)),
    ("rego.v1 after a partial set", "p[x] { x := 1 }\n\nimport rego.v1\n\nq { true }", (True,)),
    ("rego.v1 after a rule", "p { true }\nimport rego.v1", (False, True)),
    ("rego.v1 after a function", "f(x) { true }\nimport rego.v1", (True,)),
    ("rego.v1 after a rule of two bodies", "p { true } { false }\nimport rego.v1", (True,)),
    ("rego.v1 after an else", "p := 1 if { false } else = 2 { true }\nimport rego.v1", (False,)),
    ("rego.v1 after rules of v1 form", "x := 1\nimport rego.v1", (True,)),
    ("future.keywords.if after a rule", "p { true }\nimport future.keywords.if", (True,)),
    ("rego.v1 twice", "import rego.v1\nimport rego.v1\n\nq := 1", (False, True)),
    ("future.keywords.if twice", "import future.keywords.if\nimport future.keywords.if\n\nq := 1", (False, True)),
    ("future.keywords twice", "import future.keywords\nimport future.keywords\n\nq := 1", (False,)),
    ("future.keywords and one of them", "import future.keywords.if\nimport future.keywords\n\nq := 1", (False,)),
    ("data.a twice", "import data.a\nimport data.a\n\nq := 1", (False, True)),
    ("two imports named a", "import data.a\nimport input.b.a\n\nq := 1", (False, True)),
    ("two aliases x", "import data.a as x\nimport data.b as x\n\nq := 1", (False,)),
    ("data.a twice with rego.v1", "import data.a\nimport data.a\nimport rego.v1\n\nq := 1", (True,)),
    ("input.a in a function head", "f(input.a) := 1", (False, True)),
    ("data.a in a function head", "f(data.a) := 1", (False,)),
    ("x.a in a function head", "f(x.a) := 1\ng(y.b) := 2", (False,)),
    ("x.a beside x in a function head", "f(x, x.a) := 1", (False,)),
    ("a key var in a function head", "f(x, input.a[y]) := y", (False,)),
    ("a wildcard key in a function head", "f(input.a[_]) := 1", (False,)),
    ("a ref inside an argument", 'f([input.a], {"b": input.b}) := 1', (False,)),
    ("a ref argument with an else", "f(input.a) := 1 if false\nelse := 2", (False,)),
    ("a parenthesised head", "(k) := 2", (False, True)),
    ("a parenthesised head with =", "(k) = 2", (False,)),
    ("parenthesised twice", "((k)) := 2", (False,)),
    ("a parenthesised ref head", "(p.q) := 1\n(r[1]) := 2\n(s.t.u) := 3", (False, True)),
    ("a parenthesised function head", "(f(x)) := x\n(g()) := 1\n\ny := f(3)", (False,)),
    ("a parenthesised head with a body", "(k) := 2 if { true }", (False,)),
    ("a parenthesised head with an unsafe value", "(k) := x", (False,)),
    ("a parenthesised head alone", "(k)", (False,)),
    ("a parenthesised number head", "(1) := 2", (False,)),
    ("a parenthesised array head", "([k]) := 1", (False,)),
    ("a parenthesised head compared", "(k) == 2", (False,)),
    ("an empty METADATA scope", "# METADATA\n# scope:\nq := 1", (False, True)),
    ("a null METADATA scope", "# METADATA\n# scope: null\n# title: t\nq := 1", (False,)),
    ("a METADATA block after the last rule", "q := 1\n\n# METADATA\n# title: x", (False, True)),
    ("a rule METADATA block after the last rule", "q := 1\n\n# METADATA\n# scope: rule", (False,)),
    ("a document METADATA block after the last rule", "q := 1\n\n# METADATA\n# scope: document", (False,)),
    ("a package METADATA block after the last rule", "q := 1\n\n# METADATA\n# scope: subpackages", (False,)),
] for s in [shape(note, body, v0) for v0 in versions]]

RECORDS = 'rs := [{"id": "a", "n": 1, "t": ["a"]}, {"id": "b", "n": 2, "t": ["b"]}]\n\n'

# Lookups of one key, as rules and through the query, of a rule set keyed
# by what its body binds.
LOOKUPS = """q if x.b == 2

w if x["b"] == 2

v if {
\ty := "b"
\tx[y] == 2
}

f(k) := x[k]

u := f("b")

m if not x.zzz
"""


def keyed(note, rules, lookups=".b", missing=".zzz", v0=False):
    """A partial rule keyed by a reference, whole and looked up by key."""
    src = "package t\n\n" + (RECORDS.replace(":=", "=") if v0 else RECORDS) + rules + "\n"
    return [dict({"note": "%s: %s" % (note, q), "modules": [src], "query": q}, **({"v0": True} if v0 else {}))
            for q in ["data.t", "data.t.x" + lookups, "data.t.x" + missing]]


KEYED_RULES = [c for cs in [
    keyed("dotted key", "x[r.id] := r.n if some r in rs\n\n" + LOOKUPS),
    keyed("bracket key", 'x[r["id"]] := r.n if some r in rs\n\n' + LOOKUPS),
    keyed("key below a key", "x[r.t[0]] := r.n if some r in rs\n\n" + LOOKUPS),
    keyed("body of its own", "x[r.id] := r.n if {\n\tr := rs[_]\n}\n\n" + LOOKUPS),
    keyed("array key", 'x[[r.id, r.n]] := r.n if some r in rs\n\nq if x[["b", 2]] == 2\n\n'
          'f(k) := x[k]\n\nu := f(["a", 1])\n\nm if not x[["b", 1]]\n', '[["b", 2]]', '[["b", 1]]'),
    keyed("object key", 'x[{"k": r.id}] := r.n if some r in rs\n\nq if x[{"k": "b"}] == 2\n\nm if not x[{"k": "z"}]\n',
          '[{"k": "b"}]', '[{"k": "z"}]'),
    keyed("call key", "x[upper(r.id)] := r.n if some r in rs\n\nq if x.B == 2\n\nm if not x.b\n", ".B", ".b"),
    keyed("variable and reference in a key", 'x[[k, r.n]] := 1 if {\n\tsome r in rs\n\tk := r.id\n}\n\n'
          'q if x[["b", 2]] == 1\n', '[["b", 2]]', '[["a", 2]]'),
    keyed("set", 'x contains r.id if some r in rs\n\nq if x.b\n\nw if x["b"]\n\n'
          'v if {\n\ty := "b"\n\tx[y]\n}\n\nf(k) := x[k]\n\nu := f("b")\n\nm if not x.zzz\n'),
    keyed("multi-value", 'x[r.id] contains r.n if some r in rs\n\nq if x.b[2]\n\nw if 2 in x["b"]\n\n'
          "f(k) := x[k]\n\nu := f(\"b\")\n\nm if not x.zzz\n"),
    keyed("ref head", 'x[r.id].n := r.n if some r in rs\n\nq if x.b.n == 2\n\n'
          'v if {\n\ty := "b"\n\tx[y].n == 2\n}\n\nf(k) := x[k]\n\nu := f("b")\n\nm if not x.zzz\n', ".b.n", ".zzz.n"),
    keyed("ref head with a set", "x[r.id].s contains r.n if some r in rs\n\nq if x.b.s[2]\n\nm if not x.zzz\n", ".b.s"),
    keyed("dotted ref head", "x.b[r.id] := r.n if some r in rs\n\nq if x.b.b == 2\n\n"
          'f(k) := x.b[k]\n\nu := f("a")\n\nm if not x.b.zzz\n', ".b.b", ".b.zzz"),
    keyed("v0", "x[r.id] = r.n { r := rs[_] }\n\ns[r.id] { r := rs[_] }\n\nq { x.b == 2 }\n\nt { s.b }\n\n"
          "m { not x.zzz }\n", v0=True),
] for c in cs] + [
    {"note": "lookup by a variable in a query", "modules": ["package t\n\n" + RECORDS + "x[r.id] := r.n if some r in rs\n"],
     "query": 'y := "b"; data.t.x[y]'},
    {"note": "lookup by a call in a query", "modules": ["package t\n\n" + RECORDS + "x[r.id] := r.n if some r in rs\n"],
     "query": 'data.t.x[lower("B")]'},
]


def form(note, body, query="data.t"):
    return {"note": note, "modules": [module(body)], "query": query}


# Module forms a random differential run found answered otherwise.
MODULE_FORMS = [
    # A comprehension in the head of another uses the outer one's variables.
    form("comprehension in a comprehension's head", "k := [[n | true] | n := 0]"),
    form("comprehension in an object comprehension's value",
         'k := {a: [v | some v in [1, 5]; v > n] | some a, n in {"c": 3}}'),
    form("comprehension in a head over a wildcard", "k := [[x | x := n] | n := [0][_]]"),
    form("comprehensions three deep", "k := [[[x | x := n + m] | m := 1] | n := 10]"),
    form("comprehension in a set comprehension's head", "k := {{n | true} | some n in [1, 2]}"),
    # Rules that give nothing below rules with variables in their heads.
    form("empty set beside a variable key", 'h.s contains 1 if false\n\nh[k] := 1 if some k in ["u"]'),
    form("empty set beside a variable key, looked up", 'h.s contains 1 if false\n\nh[k] := 1 if some k in ["u"]',
         "data.t.h.s"),
    form("empty set deeper beside a variable key", 'h.s.t contains 1 if false\n\nh[k] := {} if some k in ["u"]'),
    form("empty object beside a variable key", 'h.b[k] := 1 if some k in []\n\nh[k] := 2 if some k in ["u"]'),
    form("empty object beside a variable key, looked up",
         'h.b[k] := 1 if some k in []\n\nh[k] := 2 if some k in ["u"]', "data.t.h.b"),
    form("empty object alone", "h.b[k] := 1 if some k in []"),
    form("default beside a variable key", 'default h.t := 5\n\nh[k] := 1 if some k in ["u"]'),
    form("empty set below a variable key", "h[k].s contains 1 if some k in []\n\nh.a.s contains 2 if false"),
    {"note": "empty set in a package below a variable key", "query": "data.t",
     "modules": [module('h[k] := {} if some k in ["u"]'), "package t.h\n\ns contains 1 if false\n"]},
    # A lookup by key evaluates only the rules that can give that key.
    form("constant key beside a variable key, other key",
         'o["b"] := 1\n\no[k] := 2 if some k in ["b"]\n\nr if not o["zz"]', "data.t.r"),
    form("constant key beside a variable key, same key",
         'o["b"] := 1\n\no[k] := 2 if some k in ["b"]', "data.t.o.b"),
    form("key below a variable key, other member",
         'h.b[k] := v if some k, v in {"a": 1}\n\nh.b.a.e := 3', "data.t.h.b.a.d"),
    form("key below a variable key, member of the value",
         'h.b[k] := v if some k, v in {"a": {"d": 1}, "c": 5}\n\nh.b.a.e := 3\n\nh.b.x.y := 4', "data.t.h.b.a.d"),
    form("key below a variable key, both give it",
         'h.b[k] := v if some k, v in {"a": {"d": 1}, "c": 5}\n\nh.b.a.e := 3\n\nh.b.x.y := 4', "data.t.h.b.a.e"),
    form("key below a variable key, rule below",
         'h.b[k] := v if some k, v in {"a": {"d": 1}, "c": 5}\n\nh.b.a.e := 3\n\nh.b.x.y := 4', "data.t.h.b.x"),
    # Variables declared twice.
    form("some in twice", "p if {\n\tsome y in [1]\n\tsome y in [2]\n}"),
    form("some in after some", "p if {\n\tsome y\n\tsome y in [2]\n}"),
    form("assignment after some in", "p if {\n\tsome y in [1]\n\ty := 2\n}"),
    form("some in after an assignment", "p if {\n\ty := 1\n\tsome y in [2]\n}"),
    form("some in after a use", "p if {\n\tx = 1\n\tsome x in [1]\n}"),
    form("some in with a key, twice", "p if {\n\tsome y in [1]\n\tsome k, y in [2]\n}"),
    form("some in twice in a comprehension", "p := [y | some y in [1]; some y in [2]]"),
    form("some in twice beside an unsafe variable", "p if {\n\tsome y in [1]\n\tsome y in [2]\n}\n\nq := z"),
    form("some in again in a comprehension", "p if {\n\tsome y in [1]\n\t[z | some y in [2]; z := y]\n}"),
    # Argument types that function bodies imply.
    form("string argument given a number", 'f(x) := 1 if x == "a"\n\nc := f(1)'),
    form("argument unified", 'f(x) := 1 if x = "a"\n\np if f(1)'),
    form("array argument of another length", "f(x) := 1 if x == [1]\n\nc := f([])\n\nd := f([2])"),
    form("array argument of other members", 'f(x) := 1 if x == [1]\n\nc := f(split("a", ","))'),
    form("object argument of other keys", 'f(x) := 1 if x == {"a": 1}\n\nc := f({"b": 2})\n\nd := f({"a": 2})'),
    form("set argument of other members", 'f(x) := 1 if x == {1, 2}\n\nc := f({"a"})\n\nd := f({3})'),
    form("argument of two functions", 'f(x) := 1 if x == "a"\n\nf(x) := 2 if x == 1\n\nc := f(true)\n\nd := f(1)'),
    form("argument of a body without a type", 'f(x) := 1 if x == "a"\n\nf(x) := 2\n\nc := f(1)'),
    form("argument through a variable", 'f(x) := 1 if {\n\ty := x\n\ty == "a"\n}\n\nc := f(1)'),
    form("argument from arithmetic", "f(x) := 1 if y := x + 1\n\nc := f(\"a\")"),
    form("argument passed on", 'f(x) := 1 if x == "a"\n\ng(y) := f(y)\n\nc := g(1)'),
    form("argument in a negation", 'f(x) := 1 if x == "a"\n\nc if not f(1)'),
    form("argument compared with a variable", 'f(x) := 1 if x == "a"\n\nc if {\n\tsome y in [1, "a"]\n\tf(y)\n}'),
    form("arguments compared with each other", "f(x, y) := 1 if x == y\n\nc := f(1, \"a\")"),
    form("argument compared twice", 'f(x) := 1 if {\n\tx == "a"\n\tx == 1\n}\n\nc := f(1)'),
    form("argument in a query", 'f(x) := 1 if x == "a"', "data.t.f(1)"),
    # Bodies of `every` are not type checked: neither the types of the body
    # around them nor their own reach their calls; references into values of
    # the body around them and their comprehensions still are.
    form("outer variable in an every body", 'e1 if { k := 2; every v in [1] { v > 0; startswith(k, "a") } }'),
    form("constants in an every body", 'e1 if { every v in [1] { v; startswith(1, "a"); 1 == "a" } }'),
    form("comparison in an every body", 'e1 if { k := 2; every v in [1] { v; k == "a" } }'),
    form("negation in an every body", 'e1 if { k := 2; every v in [1] { v; not startswith(k, "a") } }'),
    form("function argument in an every body", 'f(k) := 1 if { every v in [1] { v; startswith(k, "a") } }\n\ne1 := f(2)'),
    form("function call in an every body", 'f(x) := 1 if x == "a"\n\ne1 if { every v in [1] { v; f(1) } }'),
    form("nested every body", 'e1 if { k := 2; every v in [1] { v; every w in [2] { w; startswith(k, "a") } } }'),
    form("reference into an outer variable in an every body", 'e1 if { k := {"a": 1}; every v in [1] { v; k.b } }'),
    form("reference into a variable of an every body", 'e1 if { every v in [1] { v; k := {"a": 1}; k.b } }'),
    form("comprehension over an outer variable in an every body",
         'e1 if { k := 2; every v in [1] { v; [x | x := k; startswith(x, "a")] } }'),
    form("comprehension over a variable of an every body",
         'e1 if { every v in [1] { v; y := 2; [x | x := y; startswith(x, "a")] } }'),
    # The variables of `every` declared again in its body.
    form("some in declaring every's variable", "p if { every x in [1] { x > 0; some x in [2] } }"),
    form("some declaring every's variable", "p if { every x in [1] { x > 0; some x } }"),
    form("some in declaring every's key", "p if { every k, x in [1] { x > 0; some k in [2] } }"),
    form("assignment to every's variable", "p if { every x in [1] { x > 0; x := 2 } }"),
    form("every's key and value of one name", "p if { every x, x in [1] { x > 0 } }"),
    form("every's variable declared in a comprehension of its body",
         "p if { every x in [1] { x > 0; [y | some x in [2]; y := x] } }"),
    form("every's variable declared by an every in its body", "p if { every x in [1] { x > 0; every x in [2] { x } } }"),
    # Rules of other kinds at one path, default rules included.
    form("function beside a constant default", "f(x) := x if x > 1\n\ndefault f := 0"),
    form("constant default before a function", "default f := 0\n\nf(x) := x if x > 1"),
    form("function beside a default of two arguments", "f(x) := x if x > 1\n\ndefault f(a, b) := 1"),
    form("function beside a default of its arity", "f(x) := x if x > 1\n\ndefault f(_) := 1", "data.t.f(1)"),
    form("functions of two arities", "f(x) := x if x > 1\n\nf(x, y) := x"),
    form("partial set beside a default", "p contains 1\n\ndefault p := 0"),
    form("two defaults", "default f := 0\n\ndefault f := 1"),
    form("two defaults beside a function", "f(x) := x if x > 1\n\ndefault f(a) := 1\n\ndefault f := 0"),
    # Rules named after the root documents.
    form("a rule named input", "input := 1"),
    form("a rule of a ref named data", "data.x := 1"),
    form("a function named input", "input(x) := 1"),
    form("rules named input and data beside an unsafe variable", "input contains 1\n\ndata := 2\n\np := x"),
    form("a rule below named input", "p.input := 1"),
    {"note": "a rule named input (v0)", "query": "data.t", "v0": True, "modules": ["package t\n\ninput = 1\n"]},
    {"note": "a rule named input (v0 with rego.v1)", "query": "data.t", "v0": True,
     "modules": ["package t\n\nimport rego.v1\n\ninput := 1\n"]},
    # A minus sign before anything but a number or a name.
    form("minus before parentheses", "x := -(1)"),
    form("minus before a string", 'x := -"a"'),
    form("minus before an array", "x := -[1]"),
    form("minus before true", "x := -true"),
    form("minus before parentheses in a body", "p if { -(1) }"),
    form("minus before a name and a call", "y := 2\n\nx := -y\n\nz := -abs(1)"),
    # Functions and built-ins replaced by functions of other signatures.
    form("built-in replaced by a function of another argument type",
         "mock(x) := x + 1000\n\np if { count(input.xs) with count as mock }"),
    form("built-in replaced by a function, its value taken",
         "mock(x) := x + 1000\n\np := y if { y := count(input.xs) with count as mock }"),
    form("built-in replaced by a function of two arguments",
         "mock(x, y) := x + 1000\n\np := y if { y := count(input.xs) with count as mock }"),
    form("built-in replaced by a function of a fitting type",
         "mock(x) := upper(x)\n\np := y if { y := count(input.xs) with count as mock }"),
    form("built-in replaced by a built-in of another arity", 'p if { count(input.xs) with count as concat }'),
    form("built-in of no arguments replaced", "p if { input.x with time.now_ns as abs }"),
    form("function replaced by a function of another argument type",
         "f(x) := x + 1\n\ng(x) := upper(x)\n\np := y if { y := f(1) with f as g }"),
    form("function replaced by a built-in", "f(x) := upper(x)\n\np := y if { y := f(input.xs) with f as abs }"),
    form("the first of two replacements that does not fit",
         "mock(x) := x + 1000\n\np if { count(input.x) with abs as mock with count as mock }"),
    form("calls and references under a replacement that does not fit",
         "mock(x) := x + 1000\n\np if { x := sum([1, count(input.y)]) with count as mock }"),
    form("negation under a replacement that does not fit",
         "mock(x) := x + 1000\n\np if { not count(input.a[input.b]) with count as mock }"),
    form("the call under a replacement that does not fit",
         "mock(x) := x + 1000\n\np if { y := 1; count(y) with count as mock }"),
    form("replacement in an every body", "p if { every v in [1] { v; count(input.xs) with count as abs } }"),
    form("replacement in a comprehension", "p := [1 | count(input.xs) with count as abs]"),
    form("document replaced by a function",
         "mock(x) := x + 1000\n\np := y if { y := data.t.q with data.t.q as mock }\n\nq := 1"),
    # The key and value of `every` are variables.
    form("every over pairs", "p if { every [x, y] in [[1, 2]] { x < y } }"),
    form("every with a pattern key", "p if { every [a], v in {[1]: 2} { v } }"),
    form("every binding input", "p if { every input in [1] { true } }"),
    form("every of wildcards", "p if { every _, _ in [1] { true } }"),
    # Replacements left unsafe: at the replacement where it is bound on its
    # own (a reference, a built-in's name), at the expression otherwise.
    form("built-in named as a replacement", "p if { count([]) with input.x as count }"),
    form("dotted built-in named as a replacement", "p if { true with input.x as json.marshal }"),
    form("reference as a replacement", "p if { true with input.x as y.z }"),
    form("composite holding a reference as a replacement", "p if { true with input.x as [y.z] }"),
    form("variable as a replacement", "p if { true with input.x as [1, y] }"),
    form("variable of two replacements", "p if { true with input.w as y with input.x as y.z }"),
    form("reference replacing a function", "p if { count([]) with count as y.z }"),
    form("every under an unsafe replacement", "p if { every x in [1] { x } with input.x as y }"),
    # Documents below a rule's value are not replaced on their own.
    form("document below a rule replaced", 'p if { input.x with data.t.q.r as 1 }\n\nq := {"r": 1}'),
    form("document below a partial set replaced", "p if { input.x with data.t.s.x as 1 }\n\ns contains 1"),
    form("document below a function replaced", "p if { input.x with data.t.f.x as 1 }\n\nf(x) := 1"),
    form("document below a default rule replaced", "p if { input.x with data.t.q[1] as 1 }\n\ndefault q := 1"),
    form("documents below a rule replaced twice",
         'p := [1 | input.x with data.t.q.r as 1 with data.t.q.s as 1]\n\nq := {"r": 1}'),
    form("rule below a rule replaced", "p if { input.x with data.t.q.r as 1 }\n\nq.r.s := 1"),
    form("partial replacement beside later errors",
         'p if { input.x with data.t.q.r as 1 }\n\nq := {"r": 1}\n\nr if { y }\n\nf(x) := 1\n\nf(x, y) := 2'),
    {"note": "partial replacement in a query", "query": "x := data.t.q.r with data.t.q.r as 1",
     "modules": [module('q := {"r": 1}')]},
    # Unused declarations are reported beside the errors of any stage.
    form("unused declaration beside an unsafe variable", "r if { some x; true }\n\ns if { y }"),
    form("unused declaration beside a conflict", "f(x) := 1\n\nf(x, y) := 1\n\nr if { some x; true }"),
    form("unused declaration beside a partial replacement",
         'p if { every x in [1] { input.x with data.t.q.r as 1 } }\n\nq := {"r": 1}'),
    # Errors of one row in the order of their columns.
    form("errors of one row", 'p := [x.b, upper(1)] if { x := {"a": 1}; abs("a") }'),
    # Rules below the value of another rule, and packages at a rule's path.
    form("rule below a rule", "p.q := 1\n\np := 0"),
    form("rules below a rule, two levels", "p.q.r := 1\n\np.q := 0\n\np := 0"),
    form("rules below a rule, listed", "p := 0\n\np.r := 1\n\np.q.s := 2\n\np.q.t := 3"),
    form("functions beside a rule below", "p(x) := 1\n\np.q := 1\n\np(x, y) := 2"),
    form("partial set beside a rule below", "p contains 1\n\np.q := 1"),
    form("defaults beside a rule below", "default p := 1\n\ndefault p := 2\n\np.q := 1"),
    form("variable key beside a rule below", 'p[x] := 1 if some x in ["a"]\n\np.q := 1'),
    form("variable key and a value beside a rule below", 'p[x] := 1 if some x in ["a"]\n\np.q := 1\n\np := 2'),
    form("rules below a variable key below a rule",
         'p := 0\n\np.q[x] := 1 if some x in ["a"]\n\np.q.r := 1\n\np.q.r.s := 1'),
    form("reference keys below a rule", 'p := 0\n\np.q.r[x] := 1 if x := "c"\n\np.q.r[input.y] := 1'),
    form("value beside reference keys", "p.q := 1\n\np.q[input.y] := 1\n\np.q[input.x] := 1"),
    form("number key below a rule", "p.q := 0\n\np.q[1].r := 2"),
    form("rule conflicts beside later errors", "p := 1\n\np.q := 1\n\nr if { x }\n\nf(x) := 1\n\nf(x, y) := 1"),
    {"note": "rule below a rule in another file", "query": "data.t",
     "modules": [module("p := 0"), "package t.p\n\nq := 1\n"]},
    {"note": "package at a rule's path", "query": "data.t", "modules": [module("p := 0"), "package t.p\n"]},
    {"note": "packages at the path of two rules", "query": "data.t",
     "modules": [module("p := 0\n\np := 1 if input.x"), "package t.p\n\nr := 1\n", "package t.p\n\ns := 1\n"]},
    {"note": "package at a rule's path, a reference deep", "query": "data.t",
     "modules": [module("c.d := 1"), "package t.c.d\n"]},
    {"note": "package below a rule, without rules", "query": "data.t",
     "modules": [module("p := 0"), "package t.p.q\n"]},
    {"note": "package below a rule, without rules, looked up", "query": "data.t.p.q",
     "modules": [module("p := 0"), "package t.p.q\n"]},
    {"note": "rule below a rule (v0)", "query": "data.t", "v0": True,
     "modules": ["package t\n\np.q = 1 { true }\n\np = 0 { true }\n"]},
] + [
    # Functions named but not called. (Each names the function last in its
    # module: the reference reports every such error of a module where its
    # last reference to a rule by name stands.)
    form("function " + note, "mock(x) := x + 1\n\n" + body) for note, body in [
        ("as a rule's value", "y := mock"),
        ("as a body", "y if { mock }"),
        ("assigned", "y if { x := mock }"),
        ("in a negation", "y if { not mock }"),
        ("written out", "y := data.t.mock"),
        ("replacing input", "y if { input.x with input.x as mock }"),
        ("replacing all of input", "y if { input.x with input as mock }"),
        ("under a replacement of a function", "y := 1 if { count([]) with count as mock.a }"),
        ("in a replacement of a document", "y if { input.x with data.t.q as [mock] }\n\nq := 1"),
        ("in a composite", 'y := {"a": [mock]}'),
        ("as a key of a rule", "y[mock] := 1"),
        ("as an element of a set rule", "y contains mock"),
        ("looked into", "y := mock.a"),
        ("iterated", "y := mock[x]"),
        ("in a comprehension", "y := [x | x := mock]"),
        ("as a domain", "y if { every x in mock { x } }"),
        ("given to a built-in", "y := count(mock)"),
        ("looked into, given to a built-in", "y := count(mock.a)"),
        ("in an array given to a built-in", "y := count([mock])"),
        ("in an array where anything goes", "y := is_string([mock])"),
        ("where anything goes", "y := is_string(mock)"),
        ("given to a function", "z(a) := a\n\ny := z(mock)"),
        ("in an array given to a function", "z(a) := 1\n\ny := z([mock])"),
        ("as a function's value", "y := f(1)\n\nf(a) := mock"),
        ("as a value of a rule looked up", "y := a.b\n\na.b := mock"),
        ("through a variable", "y if { x := mock; upper(x) }"),
        ("through a variable looked into", "y if { x := mock; x.a }"),
        ("through an array", "y if { x := [mock]; x[0].a }"),
        ("in an array looked into", "y := [mock][0]"),
        ("compared", "y if { mock == 1 }"),
        ("compared, the value taken", "y := mock == 1"),
        ("compared with a call", "y if { equal(mock, 1) }"),
        ("unified", "y if { mock = 1 }"),
        ("compared otherwise", "y if { mock != 1 }"),
        ("in arithmetic", "y := mock + 1"),
        ("as a member", "y if { mock in [1] }"),
        ("as a collection", "y if { 1 in mock }"),
        ("printed", "y if { print(mock) }"),
        ("in a comprehension given to a built-in", "y := count([x | x = mock])"),
        ("beside its call", "y := mock(1)"),
    ]
] + [
    form("function of a body in error named", "mock(x) := upper(1)\n\ny := mock"),
    form("comprehension in error given to a built-in", 'y := upper([x | x := 1; abs("a")])'),
    {"note": "function named in a query", "query": "count(data.t.mock)", "modules": [module("mock(x) := x + 1")]},
    {"note": "function compared in a query", "query": "data.t.mock == 1", "modules": [module("mock(x) := x + 1")]},
    # Members must be of the kinds their collections hold.
    form("member of another kind", 'y if { "a" in [1] }'),
    form("key of another kind", 'y if { "k", 1 in [1] }'),
    form("member of another kind, the value taken", 'y := "a" in [1]'),
    form("member of an object's values", 'y if { "a" in {"a": 1} }'),
    form("member of a set", 'y if { "a" in {1, 2} }'),
    form("member of mixed elements", 'y if { "a" in [1, "b"] }'),
    form("member of a variable", 'y if { x := [1, 2]; "a" in x }'),
    form("member of a built-in's result", 'y if { "a" in numbers.range(1, 2) }'),
    {"note": "member of another kind in a query", "query": '"a" in [1]'},
    # Functions below rules keyed by variables.
    form("function below a rule keyed by a variable", 'r[k] := 2 if some k in ["a"]\n\nr.q(x) := x'),
    form("functions below rules keyed by variables",
         'r[k] := 2 if some k in ["a"]\n\nr.q := 1\n\nr.q.t(x) := 1\n\nr.s(x) := 1\n\nr.s(x) := 2'),
    form("rules below a rule keyed by a variable", 'r[k] := 2 if some k in ["a"]\n\nr.q := 1\n\nr.s contains 1'),
    # Keys that are constants other than strings are paths of their own.
    form("default beside a number key", "q.r[1] := 3\n\ndefault q.r.q := 0"),
    form("number key beside a replaced document", "p[1] := 1\n\nt if { input.x with data.t.p.q as 1 }"),
    form("variable key beside a replaced document", 'p[k] := 1 if some k in ["a"]\n\nt if { input.x with data.t.p.q as 1 }'),
    # What `with` replaces is depended on.
    form("replacing a document that depends on the rule", "p if { input.x with data.t.q as 1 }\n\nq if { p }"),
    form("replacing the package of the rule", "p := [1 | input.x with data.t as 1]"),
    form("replacing a function by another that calls it",
         "f(x) := 1 if { input.x with g as h }\n\ng(x) := 2 if f(1)\n\nh(x) := 3"),
    # Variables of rule heads: checked before those of bodies; head terms
    # holding references are moved into the body and reported there.
    form("unsafe head beside an unsafe body", "p := x if { y }"),
    form("unsafe head beside another rule's unsafe body", "q if { y }\n\np := x if { true }"),
    form("head variable named only in a comprehension", "p := x if { [x | y] }"),
    form("head variable named only in every", "p := x if { every z in y { x } }"),
    form("head variable named in a stuck body", "p := x if { x == y }"),
    form("head reference", "p := q.r"),
    form("head composite holding a reference", "p := [q, r.s]"),
    form("head key holding a reference", "p.a[q.r].b[s] := 1"),
    form("head element beside a call", "p := [q, count(r)]"),
]

# Rules whose heads hold constant keys other than strings (numbers, booleans,
# null): each key is a path of its own, as a string is. The first cases are
# those of the issue; the rest are what differential.py found answered
# otherwise. (Keys 1 and 1.0 are one key here; the reference is not
# consistent about them, so no case holds both.)
CONSTANT_KEYS = [
    # Defaults are built at their full path.
    form("default at a number key", "default a[1] := 0"),
    form("default at a number key, looked up", "default a[1] := 0", "data.t.a[1]"),
    form("default at a number key, looked up by its text", "default a[1] := 0", 'data.t.a["1"]'),
    form("default at a number key below a string", "default a.b[2] := 0"),
    form("default beside a rule at another boolean", "default a[true] := 0\n\na[false] := 1"),
    form("defaults at a string and a number key", "default c.y := [1, 2]\n\ndefault c[2] := []"),
    form("test of a default at a number key", "default a[1] := 0\n\ntest_a if a[1] == 0", "data.t.test_a"),
    # A replacement below a rule's path keeps the rule's other keys.
    form("replacement beside a number key",
         'ports[80] := "http"\n\nr2 := y if { y := ports[80] with data.t.ports.extra as "y" }'),
    form("replacement beside a number key, the whole document", 'ports[80] := "http"',
         'data.t.ports with data.t.ports.extra as "y"'),
    form("replacement beside a boolean and a string key", "a[true] := 1\n\na.k := 3",
         "data.t.a with data.t.a.z as 2"),
    # Rules that give nothing below constant keys leave their objects.
    form("undefined rule below a number key", "b.x[1].z := [] if false"),
    # Below a value that a rule keyed by a variable gives, defaults and rules
    # that give nothing add nothing; a rule that gives something conflicts.
    form("default below a rule keyed by a variable",
         'b[k] := 0 if { some k in ["x"] }\n\ndefault b.x.z := true\n\nr2 := y if { y := data.t.b.x }'),
    form("default below a rule keyed by a variable, looked up below",
         'b[k] := 0 if { some k in ["x"] }\n\ndefault b.x.z := true', "data.t.b.x.z"),
    form("default written before a rule keyed by a variable",
         'default b.x.z := true\n\nb[k] := 0 if { some k in ["x"] }', "data.t.b.x"),
    form("default below an object keyed by a variable",
         'b[k] := {"a": 1} if { some k in ["x"] }\n\ndefault b.x.z := true', "data.t.b.x"),
    form("default below an object keyed by a variable that holds its key",
         'b[k] := {"z": 1} if { some k in ["x"] }\n\ndefault b.x.z := true', "data.t.b.x.z"),
    form("default below a set keyed by a variable",
         'b[k] := {1} if { some k in ["x"] }\n\ndefault b.x.z := true', "data.t.b.x"),
    form("default below a key a rule keyed by a variable does not give",
         'b[k] := 0 if { some k in ["y"] }\n\ndefault b.x.z := true', "data.t.b.x"),
    form("undefined rule below a rule keyed by a variable",
         'b[k] := 0 if { some k in ["x"] }\n\nb.x.z := true if false', "data.t.b.x"),
    form("rule below a rule keyed by a variable",
         'b[k] := 0 if { some k in ["x"] }\n\nb.x.z := true', "data.t.b.x"),
    form("rule below an object keyed by a variable that holds its value",
         'b[k] := {"z": true} if { some k in ["x"] }\n\nb.x.z := true', "data.t.b.x"),
    form("rules giving nothing below a scalar keyed by a variable",
         'b[k] := 0 if { some k in ["x"] }\n\nb.x[j] := 1 if { false; j := 1 }\n\nb.x.y.z := 1 if false'),
    form("rules giving nothing below an object keyed by a variable",
         'b[k] := {"y": 2} if { some k in ["x"] }\n\nb.x[j] := 1 if { false; j := "y" }\n\ndefault b.x.y.z := 1',
         "data.t.b.x.y"),
    form("rules giving nothing below a rule keyed by a variable, iterated",
         'b[k] := 0 if { some k in ["x", "w"] }\n\nb.x.y.z := 1 if false\n\ndefault b.w.z := 1\n\n'
         'r := {k: v | v := data.t.b[k]}\n\nr2 := y if { y := data.t.b.w.z }'),
    form("default below a rule at a constant key", "b.x := 0\n\ndefault b.x.z := true", "data.t.b.x"),
    # A set given by a rule keyed by a variable takes the partial set's members.
    form("partial set beside a set keyed by a variable", 'h.a contains 2\n\nh[k] := {3} if some k in ["a"]'),
    form("partial set beside a set keyed by a variable, looked up",
         'h.a contains 2\n\nh[k] := {3} if some k in ["a"]', "data.t.h.a"),
    form("partial sets beside sets keyed by variables that differ",
         'h.a contains 2\n\nh.a contains 4\n\nh[k] := {3} if some k in ["a"]\n\nh[k] := {5} if some k in ["a"]'),
    form("partial set beside an array keyed by a variable", 'h.a contains 2\n\nh[k] := [3] if some k in ["a"]'),
    form("partial set beside a set nested in a value", 'h.a.b contains 2\n\nh[k] := {"b": {3}} if some k in ["a"]'),
    # A key of another type than a rule's is undefined, not a type error.
    form("string key beside a number key", 'ports[80] := "http"\n\nr if ports["80"] == "http"'),
    form("number key beside a string key", "h.a := 1\n\nr if h[1] == 1"),
    form("boolean key beside a string key", "h.a := 1\n\nr if h[true] == 1"),
    form("string key beside a number key, in a query", 'h[2] := "x"', 'data.t.h["1"]'),
    form("keys of a number key, in a query", 'h[2] := "x"', "data.t.h[x]"),
    # Rules at other constant keys are no recursion; conflicts name the key.
    form("rule reading a rule at another number key", "a[1] := 1\n\na[2] := a[1] + 1"),
    form("rule reading a rule at a string key", "a.x := 1\n\na[2] := a.x + 1"),
    form("rule reading the rules beside it", "a[true] := 1\n\na[null] := a[true] + 1\n\na[false] := count(a)"),
    form("conflict at a number key", "p[1] := 3\n\np[1] := 4 if true"),
    form("conflict at a null key", "p[null] := 3\n\np[null] := 4 if true"),
    form("conflict below a number key", "p[1].q := 3\n\np[1].q := 4 if true"),
    form("conflict of an object and a key below it, keyed by variables",
         'h[k] := {"q": 1} if { some k in [2, true] }\n\nh[k][true] := null if { some k in [80, 2] }'),
    form("conflict of a key below an object, keyed by variables",
         'h[k][true] := null if { some k in [2] }\n\nh[k] := {"q": 1} if { some k in [2] }'),
    form("set beside sets keyed by a variable", "b contains 2\n\nb[k] contains 2 if { some k in [] }"),
    form("rules giving nothing below a set keyed by a variable",
         'a[true].x.y contains 1\n\na[1][80].y := "s" if { false }\n\na[k] contains 1 if { some k in [1] }'),
    # Replacements at paths holding keys other than strings.
    form("replacement at a number key", 'ports[1] := "http"\n\nr := y if { y := ports with data.t.ports[1] as "y" }'),
    form("replacement of input at a number key", 'r := y if { y := input with input.x[1] as "y" }'),
    form("replacement at a number key under not", "r if { not input.z with input.x[1] as 2 }"),
    form("replacement at a number key of an undefined value", "r := y if { y := 1 with input.x[1] as input.nope }"),
    # References typed under replacements of documents of the rule tree.
    form("key below a replaced document of rules", 'b.c := 1\n\nr := y if { y := data.t.b.c.d with data.t.b as {"c": {"d": 1}} }'),
    form("key below a replaced rule", 'b := 1\n\nr := y if { y := data.t.b.x with data.t.b as {"x": 1} }'),
    form("key of another type below a replaced document",
         "b[-1][1.5] := null\n\ndefault b[2][1.5] := {}\n\nr := y if { y := data.t.b[true] with data.t.b as {3} }"),
    form("string key below a replaced document", "b.c := 1\n\nr := y if { y := data.t.b.x with data.t.b as 3 }"),
    form("null key below a replaced document", "h[null] := 1\n\nr := y if { y := data.t.h[null] with data.t.h as \"s\" }"),
    # Types of rules keyed by variables with rules below them.
    form("member of the rules below a rule keyed by a variable",
         'h[k] := 2 if some k in ["a"]\n\nh.b.c := 1\n\nr if h.d.e'),
    form("member of the rule beside a rule keyed by a variable",
         'h[k] := 2 if some k in ["a"]\n\nh.b := 1\n\nr if h.d.e'),
    form("member of the value of a rule keyed by a variable",
         'h.b := {"c": 1}\n\nh[k] := {"d": 1} if some k in ["a"]\n\nr if h.b.d'),
    form("type of rules keyed by a variable with rules below",
         'h.b := {"c": 1}\n\nh[k] := {"d": 1} if some k in ["a"]\n\nr if upper(h)'),
    form("type of a rule below rules keyed by a variable",
         'h.b := {"c": 1}\n\nh[k] := {"d": 1} if some k in ["a"]\n\nr if upper(h.b)'),
    form("type of rules keyed by a variable nested by their keys",
         'h[k] := 2 if some k in ["a"]\n\nh.b.c := 1\n\nh.b[2] := "s"\n\nr if upper(h)'),
    form("type of rules keyed by variables merged",
         'h[k].c := 2 if some k in ["a"]\n\nh[k][1] := "s" if some k in ["a"]\n\nr if upper(h)'),
    # Each rule keyed by variables merges into what the rules before it
    # make, with the rules below it written before it; an object merges
    # into the first object of a union.
    form("lookup into rules keyed by variables merged with a rule below them",
         'b[true].z contains "e" if { input.on }\n\nb[k] contains "e" if { some k in [1.5] }\n\n'
         'b[j][k] contains true if { some j in ["x"]; some k in [] }', 'data.t.b.y[80]["80"]'),
    form("lookup into rules keyed by variables written before a rule below them",
         'b[k] contains "e" if { some k in [1.5] }\n\nb[j][k] contains true if { some j in ["x"]; some k in [] }'
         '\n\nb[true].z contains "e" if { input.on }', 'data.t.b.y[80]["80"]'),
    form("set keyed by variables merged into the object of a union",
         'b[j] contains 1 if { some j in ["w"] }\n\nb[j][k] contains "s" if { some j in ["x"]; some k in ["a"] }'
         '\n\nb[j][k] contains null if { some j in ["x"]; some k in [true] }\n\nr if b.x.a[null]'),
    form("object keyed by variables merged into a union of objects",
         'b[j] := x if { some j in ["w"]; some i; x := [{k: "s" | some k in [1]}, {k: "s" | some k in [null]}, "t"][i]; i == 2 }'
         '\n\nb[j][k] := 1 if { some j in ["x"]; some k in [true] }\n\nr if b.w[true] == "s"'),
    form("type of partial sets keyed by variables", 'h[k] contains 2 if some k in ["a"]\n\nh[k] contains "e" if some k in ["b"]\n\nr if upper(h)'),
    form("partial set keyed by a variable looked into", 'h[k] contains 2 if some k in ["a"]\n\nr if h.a.b'),
    form("null key below a set keyed by a variable",
         "h[k] contains 2 if { some k in [1] }\n\nh[null][false] := []\n\nr1 if { data.t.h[null][1] == null }"),
    {"note": "null key below a rule keyed by a variable, in a query", "query": "data.t.b[2].true[80]",
     "modules": [module('b[1.5][null] contains 2\n\nb[k].y.y := true if { some k in [1] }')]},
    form("type of a package with keys of every kind", 'h[null] := 1\n\nh[1.5] := 1\n\nh[true] := 1\n\nh.a := "s"\n\nr if upper(h)'),
    form("member of an empty object beside rules keyed by a variable",
         'a.y[1.5][80] := {"q": 1}\n\na[k] := {} if { some k in [] }\n\nr1 if { data.t.a.true[2] == null }'),
    form("key of another type into a partial set", 'h contains "e"\n\nr0 if { data.t.h[null] == {3} }'),
    # A constant key past a rule keyed by variables names the rule there:
    # a key its object lacks is of no type, equal to nothing but a variable.
    *[form("key a rule below rules keyed by variables lacks" + note,
           'b[j][k] := 1 if { some j in []; some k in [] }\n\nb[2] := {"q": 1}\n\nr1 if { %s }' % body)
      for note, body in [("", 'data.t.b[2].x == {"q": 1}'), (", reversed", "1 == data.t.b[2].x"),
                         (", beside input", "data.t.b[2].x = input.v"), (", on both sides", "data.t.b[2].x == data.t.b[2].x"),
                         (", bound to a variable", "x := data.t.b[2].x; x == 1"), (", looked into", "data.t.b[2].x.y == 1")]],
    form("key a rule below rules keyed by variables lacks, three deep",
         'b[j][k][null] := 1 if { some j in []; some k in []; input.on }\n\nb[2] := {"q": 1}\n\n'
         'r1 if { data.t.b[2].x == {"q": 1} }'),
    # The reference merges a rule keyed by variables into a union's member
    # in place: a rule node just below whose value that member is takes the
    # merged type.
    form("rule below rules keyed by variables, typed by their merge",
         'h[false][k] := {} if { some k in [null] }\n\nh[k].x.x := null if { some k in [] }\n\n'
         'h[k][2] := 1 if { some k in [1] }\n\nr0 := [x | some x; data.t.h[2][1.5][x] == [1, 2]]'),
    form("rule below rules keyed by variables, typed by their merge, looked up",
         'h[false][k] := {} if { some k in [null] }\n\nh[k].x.x := null if { some k in [] }\n\n'
         'h[k][2] := 1 if { some k in [1] }\n\nr4 if { data.t.h[false][1.5] == "s" }'),
    form("rule below rules keyed by variables, typed before their merge",
         'h[false][k] := {} if { some k in [null] }\n\nh[k].x.x := null if { some k in [] }\n\n'
         'r4 if { data.t.h[false][1.5] == "s" }'),
    form("key a rule below rules keyed by variables of objects lacks",
         'b[j] := {"z": 1} if { some j in [] }\n\nb[2] := {"q": 1}\n\nr1 if { data.t.b[2].x == 1 }'),
    # Equalities must unify the types of their sides.
    form("arrays of other lengths compared", "p if { x := [1]; x == [1, 2] }"),
    form("rule of two types compared", "h := []\n\ndefault h := {}\n\nr if h == [1]"),
    form("object of rules compared with other keys", 'b.x := 1\n\nr0 if { data.t.b == {"q": 1} }'),
    form("object of rules compared with another value", 'b.x := 1\n\nr0 if { data.t.b == {"x": "s"} }'),
    form("object of number keys compared with a string key", 'x := {k: "s" | k := 2}\n\np if { x == {"a": 1} }'),
    form("objects of other fixed keys compared", 'p if { x := {"a": 1}; y := {"a": 1, "b": 2}; y == x }'),
]

# Modules the reference refuses where ours ran them, and the messages of the
# faults that some refused with others' words.
REFUSALS = [
    form("function named contains", 'contains(x, y) := 7\n\nr := contains("ab", "a")'),
    form("functions named contains", "contains(x) := 1\n\ncontains(x) := 2\n\ny := 1"),
    {"note": "function named contains (v0)", "query": "data.t", "v0": True,
     "modules": ["package t\nimport future.keywords\n\ncontains(x) = 1\n"]},
    {"note": "function named contains (v0 with rego.v1)", "query": "data.t", "v0": True,
     "modules": ["package t\nimport rego.v1\n\ncontains(x) := 1\n"]},
    {"note": "braces after not holding an object (v0)", "query": "data.t", "v0": True,
     "modules": ['package t\nimport future.keywords\n\nr1 if { not {"k": 1} <= "a" }\n']},
    {"note": "braces after not holding a set (v0)", "query": "data.t", "v0": True,
     "modules": ["package t\nimport future.keywords\n\nr1 if { not {1, 2} }\n"]},
    {"note": "braces after not holding a reference", "query": "data.t",
     "modules": ['package t\nimport future.keywords.not\n\nr1 if { not {"k": 1}.k.j }\n']},
    {"note": "braces after not holding a body", "query": "data.t",
     "modules": ["package t\nimport future.keywords\n\nr1 if { not { 1 == 2 } }\n"]},
    {"note": "braces after not holding nothing", "query": "data.t",
     "modules": ["package t\nimport future.keywords\n\nr1 if { not {} == 1 }\n"]},
    {"note": "or as a rule's name", "query": "data.t", "modules": ["package t\nimport future.keywords\n\nor := 1\n"]},
    form("built-in one argument short, its value taken", 'x := concat(",")'),
    form("built-in one argument short, unified", 'x = concat(",")'),
    form("built-in one argument over, its value taken", "r if { x := count([1], n) }"),
    form("built-in without arguments, its value taken", "r := upper()"),
    # Every argument past the arity counts as an output: the arity is the error.
    form("built-in two arguments over, its outputs read", 'x := y if { concat(",", ["a"], y, z) }'),
    form("built-in two arguments over, an output used after", "x := w if { count([1], w, v); v > 1 }"),
    form("built-in two arguments over, unbound inputs", "x if { count(z, w, v) }"),
    form("function one argument short, its value taken", "f(a) := a\n\nr := f()"),
    form("with target of an unbound variable", "r := y if { y := x.y with x.y as 1 }"),
    form("with target of an unbound variable beside an unsafe variable", "r := y if { y := 1 with x.y as 1 }\n\ns if { z }"),
    form("with target of an unbound variable beside a conflict", "r := y if { y := 1 with x.y as 1 }\n\nf(x) := 1\n\nf(x, y) := 2"),
    form("with target of a local variable", "r := y if { x := {}; y := 1 with x.y as 1 }"),
    form("rule head with a modifier", "r := 1 with input as 2"),
    form("rule head of a key with a modifier", "r[1] := 1 with input as 2"),
] + [form(kw + " " + shape, text.replace("K", kw)) for kw in
     ["if", "in", "some", "not", "every", "as", "import", "package", "contains"]
     for shape, text in [("as a rule's name", "K := 1"), ("as a rule's name after default", "default K := 1"),
                         ("as a function's name", "K(x) := 1"), ("as a multi-value rule's name", "K contains 1")]
     if not (kw in ("import", "package") and shape == "as a multi-value rule's name")]

# Equality between values of different types: a type error only as a rule
# body's own expression (also negated) and in unification; elsewhere, queries
# included, its value is false.
MIXED_EQUALITY = [{"note": note, "modules": [module(body)], "query": "data.t"} for note, body in [
    ("a comparison as the body", 'v if { 1 == "a" }'),
    ("a call as the body", 'v if { equal(1, "a") }'),
    ("a negated comparison", 'v if { not 1 == "a" }'),
    ("a unification", 'v if { 1 = "a" }'),
    ("a variable of known type", 'v if { x := 1; x == "a" }'),
    ("a comparison in a comprehension's body", 'v if { [x | x := 1; x == "a"] }'),
    ("a member of a known object", 'v if { y := {"a": 1}; y.a == "b" }'),
    ("the value of a rule", 'p := 1 == "a"'),
    ("an array element", 'r := [1 == "a"]'),
    ("a comprehension's term", 'u := [x | x := 1 == "a"]'),
    ("a call compared", 't if { equal(1, "a") == false }'),
    ("assigned, then compared", 'v if { x := 1 == "a"; x == false }'),
    ("set element and object value", 'v := {1 == "a"}\nw := {"k": 1 == "a"}'),
    ("compared again", 'v if { true == (1 == "a") }\nw if { (1 == "a") == false }'),
    ("a function's value", 'f(x) := x == "a"\n\nv := f(1)'),
    ("other comparisons", 'v if { 1 != "a" }\nw if { 1 < "a" }'),
    ("every's body", 'v if { every x in [1] { x == "a" } }'),
]] + [{"note": "query " + q, "query": q} for q in [
    'equal(null, "a")', '[1 == "a"]', '1 == "a"', 'x := 1 == "a"', 'not 1 == "a"', 'x := 1; x == "a"',
    '[x | x := 1; x == "a"]', '1 = "a"',
]]

CASES = {
    "errors": [
        {"note": "match error", "modules": [module('p if { x := 1; x == "a" }')], "query": "data.t"},
        {"note": "arity mismatch", "modules": [module("p if { count(1, 2, 3) }")], "query": "data.t"},
        {"note": "invalid arguments", "modules": [module('p if { startswith(1, "a") }')], "query": "data.t"},
        {"note": "invalid arguments with the result", "modules": [module('p := y if { y := abs("a") }')],
         "query": "data.t"},
        {"note": "invalid arguments of composite types",
         "modules": [module('p if { lower({1: "a", "b": [1], "c": {2}}) }\n\nq if { concat(1, [x | x := input[_]]) }')],
         "query": "data.t"},
        {"note": "invalid arguments in a query", "query": 'upper(1)'},
        {"note": "parse error at the end of a line", "modules": ["package t\n\np := [1,"], "query": "data.t"},
        {"note": "parse error at the end of the text", "modules": ["package t\n\np := [1,\n"], "query": "data.t"},
        {"note": "parse error inside a line", "modules": ["package t\n\np := ]\n"], "query": "data.t"},
        {"note": "unused declaration", "modules": [module("p if { some x; true }")], "query": "data.t"},
        {"note": "unused every variable", "modules": [module("p if {\n\tevery k, x in [1] {\n\t\tx\n\t}\n}")],
         "query": "data.t"},
        {"note": "error limit", "modules": [module("\n".join("p%d if { x%d }" % (i, i) for i in range(12)))],
         "query": "data.t"},
        {"note": "error limit reached", "modules": [module("\n".join("p%d if { x%d }" % (i, i) for i in range(10)))],
         "query": "data.t"},
        {"note": "one error below the limit",
         "modules": [module("\n".join("p%d if { x%d }" % (i, i) for i in range(9)))], "query": "data.t"},
        {"note": "object comprehension conflict",
         "modules": [module('p := {"k": v | some v in [1, 2]}')], "query": "data.t"},
        {"note": "conflict below another rule",
         "modules": [module('p[q].r := v if {\n\tq := "q"\n\tv := {"s": {"t": 1}}\n}\n\np.q.r.s.t := 42')],
         "query": "data.t.p"},
    ],
    "queries": [
        {"note": "value of an expression with modifiers", "query": "input.x with input.x as 3"},
        {"note": "value of a call with modifiers", "query": "count(input) with input as [1, 2]"},
        {"note": "bindings under modifiers", "data": BASE, "query": 'data.nested[k] with data.nested as {"2": 1}'},
        {"note": "false under modifiers", "query": "input.z == 1 with input.z as 2"},
        {"note": "false among several expressions", "query": "input.z == 1 with input.z as 2; true"},
    ],
    "store": [
        {"note": "number key into the base document", "data": BASE, "query": "data[2]"},
        {"note": "number key below the root", "data": BASE, "query": "data.nested[2]"},
        {"note": "number key as written", "data": BASE, "query": "data[1e0]"},
        {"note": "fraction key", "data": BASE, "query": "data.a[1.5]"},
        {"note": "number key of another text", "data": BASE, "query": "data[2.0]"},
        {"note": "string index into an array", "data": BASE, "query": 'data.nested.x["1"]'},
        {"note": "number key from a variable", "data": BASE, "query": "x := 2; data[x]"},
        {"note": "a value read out of the store", "data": BASE, "query": "y := data.nested; y[2]"},
        {"note": "every key", "data": BASE, "query": "data.nested[k]"},
    ],
    "builtins": [
        {"note": "step beyond 64 bits", "query": "numbers.range_step(1, 10, %s)" % BIG, "strict": True},
        {"note": "step beyond 64 bits, downwards", "query": "numbers.range_step(10, 1, %s)" % BIG, "strict": True},
        {"note": "bounds and step beyond 64 bits",
         "query": "numbers.range_step(1, %s, 50000000000000000000)" % BIG, "strict": True},
        {"note": "bounds beyond 64 bits", "query": "numbers.range_step(-%s, -99999999999999999998, 1)" % BIG,
         "strict": True},
        {"note": "range across the 64-bit limit", "query": "numbers.range(9223372036854775806, 9223372036854775808)",
         "strict": True},
        {"note": "step below zero beyond 64 bits", "query": "numbers.range_step(1, 10, -%s)" % BIG, "strict": True},
        {"note": "step zero", "query": "numbers.range_step(1, 10, 0)", "strict": True},
        {"note": "date at the earliest nanosecond", "query": "time.add_date(-9223372036854775808, 0, 0, 0)",
         "strict": True},
        {"note": "number text beyond 64-bit floats", "query": 'to_number("1e400")'},
        {"note": "number text beyond 64-bit floats, strict", "query": 'to_number("1e400")', "strict": True},
        {"note": "number text beyond 64-bit floats, below zero", "query": 'to_number("-1.7976931348623159e308")',
         "strict": True},
        {"note": "number text at the largest 64-bit float",
         "query": 'format_int(to_number("1.7976931348623158e308") / 1e300, 10)', "strict": True},
        {"note": "number text below the smallest 64-bit float", "query": 'to_number("1e-400") == 1e-400; to_number("1e-400") != 0',
         "strict": True},
        {"note": "keys with long digit runs", "strict": True,
         "query": 'yaml.marshal({"k99999999999999999999": 1, "k1": 2, "k100": 3})'},
    ] + [
        {"note": "schema that " + note, "query": "graphql.schema_is_valid(%s)" % json.dumps(sdl)}
        for note, sdl in SCHEMAS.items()
    ] + [
        {"note": "message of a missing interface", "strict": True,
         "query": "graphql.parse(\"{ t { a } }\", %s)" % json.dumps(SCHEMAS["misses an interface of its interface"])},
    ],
    "empty_args": [
        {"note": "rules written with () in v1", "modules": [EMPTY_ARGS_V1], "input": {"x": 1}, "query": "data.t"},
        {"note": "rules written with () in v0", "modules": [EMPTY_ARGS_V0], "input": {"x": 1}, "query": "data.t",
         "v0": True},
        {"note": "the rule, not a call", "modules": [EMPTY_ARGS_V1], "query": "data.t.foo.a"},
        {"note": "() alone", "modules": ["package t\n\nfoo()\n"], "query": "data.t"},
        {"note": "() with contains", "modules": ["package t\n\nfoo() contains 1\n"], "query": "data.t"},
    ],
    "zero_arg_calls": ZERO_ARG_CALLS,
    "mixed_equality": MIXED_EQUALITY,
    "unsafe_vars": UNSAFE_VARS,
    "module_shapes": MODULE_SHAPES,
    "every_domain": EVERY_DOMAINS,
    "source_text": SOURCE_TEXT,
    "undefined_refs": UNDEFINED_REFS,
    "keyed_rules": KEYED_RULES,
    "module_forms": MODULE_FORMS,
    "constant_keys": CONSTANT_KEYS,
    "refusals": REFUSALS,
    "negation": [
        {"note": "shapes in rule bodies", "modules": [NEGATION_MODULE], "input": NEGATION_INPUT, "query": "data.t"},
        {"note": "comparison in a query", "input": NEGATION_INPUT, "query": "not input.missing == 1"},
        {"note": "comparison reversed in a query", "input": NEGATION_INPUT, "query": "not 1 == input.missing"},
        {"note": "unification in a query", "input": NEGATION_INPUT, "query": "not input.missing = 1"},
        {"note": "bare reference in a query", "input": NEGATION_INPUT, "query": "not input.missing"},
        {"note": "reference key in a query", "input": NEGATION_INPUT, "query": "not input.obj[input.missing]"},
        {"note": "with in a query", "input": NEGATION_INPUT, "query": "not input.obj.a == 1 with input.obj.a as 2"},
        {"note": "wildcard", "input": NEGATION_INPUT, "query": "not input.arr[_]"},
        {"note": "wildcard in an argument", "input": NEGATION_INPUT, "query": "not count(input.arr[_])"},
        {"note": "wildcard in a comparison", "input": NEGATION_INPUT, "query": "x := 1; not input.arr[_] == x"},
        {"note": "unbound key in an argument", "input": NEGATION_INPUT, "query": "not lower(input.arr[x])"},
        {"note": "unbound key in a rule", "modules": ["package t\n\nh(x) := x > 1\n\nr if not h(input.arr[x])\n"],
         "input": NEGATION_INPUT, "query": "data.t"},
        {"note": "wildcard in a rule", "modules": ["package t\n\nh(_) := true\n\nr if not h(input.arr[_])\n"],
         "input": NEGATION_INPUT, "query": "data.t"},
    ],
}


def opa_eval(case):
    with tempfile.TemporaryDirectory() as d:
        args = [OPA, "eval", "--format", "json"]
        if case.get("strict"):
            args.append("--strict-builtin-errors")
        if case.get("v0"):
            args.append("--v0-compatible")
        for i, m in enumerate(case.get("modules", [])):
            p = os.path.join(d, "test-%d.rego" % i)
            with open(p, "wb") as f:
                f.write(m.encode("latin-1" if case.get("bytes") else "utf-8"))
            args += ["-d", p]
        if "data" in case:
            p = os.path.join(d, "data.json")
            with open(p, "w") as f:
                json.dump(case["data"], f)
            args += ["-d", p]
        if "input" in case:
            p = os.path.join(d, "input.json")
            with open(p, "w") as f:
                json.dump(case["input"], f)
            args += ["-i", p]
        args.append(case["query"])
        out = subprocess.run(args, capture_output=True, text=True, cwd=d).stdout
    doc = json.loads(out)
    if "errors" in doc:
        for e in doc["errors"]:
            # The evaluation's stack is the reference's own.
            e.pop("stack_trace", None)
            loc = e.get("location")
            if loc and loc.get("file", "").startswith(d):
                loc["file"] = os.path.basename(loc["file"])
            # Messages that list places name the files by their paths.
            e["message"] = e["message"].replace(d + os.sep, "")
        return {"errors": doc["errors"]}
    rows = []
    for r in doc.get("result", []):
        row = {"values": [x["value"] for x in r["expressions"]]}
        if "bindings" in r:
            row["bindings"] = r["bindings"]
        rows.append(row)
    return {"result": rows}


def main():
    for topic, cases in CASES.items():
        for c in cases:
            c["want"] = opa_eval(c)
        with open(os.path.join(HERE, topic + ".json"), "w") as f:
            json.dump(cases, f, indent=1, sort_keys=True)
            f.write("\n")


main()
