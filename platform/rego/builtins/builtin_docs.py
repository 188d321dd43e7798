#!/usr/bin/env python3
"""Writes builtin_docs.cpp, the documentation of the standard built-ins (what
each does, its categories, and what each argument and result is), from the
reference Rego engine's capabilities document, which carries it:

    opa capabilities --current | python3 builtin_docs.py > builtin_docs.cpp

(v1.22.2; the engine is the oracle of this text and is never needed by the
build.)
"""
import json
import sys


def c(s):
    """A C++ string literal."""
    out = '"'
    for ch in s:
        if ch in '"\\':
            out += "\\" + ch
        elif ch == "\n":
            out += "\\n"
        elif ch == "\t":
            out += "\\t"
        else:
            out += ch
    return out + '"'


doc = json.load(sys.stdin)
rows = []
for b in doc["builtins"]:
    decl = b.get("decl", {})
    if decl.get("variadic"):
        continue
    args = decl.get("args", [])
    res = decl.get("result") or {}
    if not b.get("description") and not any(a.get("description") for a in args) and not res.get("description"):
        continue
    rows.append(b)

print("// The documentation of the standard built-ins, as the reference engine")
print("// publishes it. Written by builtin_docs.py; do not edit.")
print('#include "rego/builtins/builtin_docs.h"')
print()
print("namespace rego::bi {")
print()
print("namespace {")
print()
for i, b in enumerate(rows):
    args = b["decl"].get("args", [])
    print("const ArgDoc kArgs%d[] = {%s};" % (
        i, ", ".join("{%s, %s}" % (c(a.get("name", "")), c(a.get("description", ""))) for a in args) or "{nullptr, nullptr}"))
print()
print("}  // namespace")
print()
print("const std::vector<BuiltinDoc>& BuiltinDocs() {")
print("  static const auto* docs = new std::vector<BuiltinDoc>{")
for i, b in enumerate(rows):
    decl = b["decl"]
    res = decl.get("result") or {}
    print("      {%s, %s, %s, kArgs%d, %d, {%s, %s}}," % (
        c(b["name"]), c(b.get("description", "")), c(",".join(b.get("categories", []))), i, len(decl.get("args", [])),
        c(res.get("name", "")), c(res.get("description", ""))))
print("  };")
print("  return *docs;")
print("}")
print()
print("}  // namespace rego::bi")
