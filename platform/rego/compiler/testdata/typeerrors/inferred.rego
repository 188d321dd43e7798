package t

a if startswith(input.a, 1)
b if {
	x := {"k": [1, 2]}
	y := x.k
	upper(y)
}
c if {
	x := [1, "a"]
	some v in x
	upper(v, 1)
}
d if {
	s := {1, 2}
	lower(s)
}
e if {
	o := {k: 1 | some k in ["a"]}
	lower(o)
}
f if lower(data.t.a)
g if lower(count([1]))
h if lower(sprintf("%v", [1]) == "1")
