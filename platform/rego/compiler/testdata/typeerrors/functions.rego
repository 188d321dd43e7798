package t

# argument types come from the built-ins the body gives them to
f(x) := y if {
	upper(x)
	y := abs(x)
}

s1.g(x, y) := x + y
s2.h([a, _]) := a if lower(a)
s3.k(x) := 1 if x
s4.j(x) := concat(",", x)
s5.m(x) := 1 if upper(x)
s5.m(x) := 2 if abs(x)

c1 if lower(s1.g(1, 2))
c2 if lower(s1)
c3 if lower(s2)
c4 if lower(s3)
c5 if lower(s4)
c6 if lower(s5)
