package a

# Comments inside the brackets of rule heads, written as references.

p[
  {"a":    "b"}   # c
  ] := true

q.r.s := 1

p[{"a": #1
"b", #2
"c": 1}] := true

q.r.s := 1
