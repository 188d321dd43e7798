package t

# argument types from what the bodies compare them with
str(x) := 1 if x == "a"
unified(x) := 1 if x = "a"
reversed(x) := 1 if "a" == x
negated(x) := 1 if not x == "a"
inner(x) := 1 if [x] == ["a"]
arith(x) := 1 if y := x + 1
passed(y) := str(y)
untyped(x) := 1 if {
	y := x
	y == "a"
}
two(x) := 1 if x == "a"
two(x) := 2 if x == 1

c1 := str(1)
c2 if unified(1)
c3 := reversed(1)
c4 := [negated(1)]
c5 := inner(1)
c6 := arith("a")
c7 := passed(1)
c8 := untyped(1)
c9 := two(true)
c10 := two(1)
c11 if not str(1)
c12 := [1 | str(1)]

# composites must agree where both fix positions and keys
arr(x) := 1 if x == [1]
obj(x) := 1 if x == {"a": 1}
members(x) := 1 if x == {1, 2}

d1 := arr([])
d2 := arr([2])
d3 := arr(split("a", ","))
d4 := arr(numbers.range(1, 2))
d5 := obj({"b": 2})
d6 := obj({"a": 2, "b": 3})
d7 := obj({"a": "s"})
d8 := obj({"a": 2})
d9 := members({"a"})
d10 := members({3})

# long lists show objects that differ only where they do
long(x) := 1 if x == {"a": [1, 2], "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb": {"c": "d", "e": 1}}
long2(x, y) := 1 if {
	x == {"a": [1, 2], "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb": {"c": "d"}}
	y == 1
}

e1 := long({"a": [1, 2], "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb": {"c": 1, "e": 1}})
e2 := long({"a": ["x", 2], "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb": {"c": "d", "e": 1}})
e3 := long({"a": ["x", 2], "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb": {"c": 1, "e": 1}})
e4 := long({"a": [1, 2], "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz": {"c": 1}})
e5 := long2({"a": [1, 2], "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb": {"c": "d"}}, "s")
e6 := str({"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa": 1})
