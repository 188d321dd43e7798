package t
a := {10: "a", 9: 1, "b": 2, true: 1}
b := {10: x, "a": 1} if x := input.x
c1 if lower(a)
c2 if lower(b)
c3 if { x := {1: 2}; lower(x) }
c4 if {
	some k, _ in {1: 2, "a": 1}
	lower(k)
}
c5 if {
	some k, _ in {1: 2, 3: 1}
	lower(k)
}
