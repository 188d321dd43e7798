package t

a if {
	x := 1
	all([true]) == any([false, re_match("a", "a")])
}
b := [y | y := cast_array([1])[_]]
f(x) := all(x)
g if set_diff({1}, {2}) == {1}
h if net.cidr_overlap("1.2.3.0/24", "1.2.3.4")
