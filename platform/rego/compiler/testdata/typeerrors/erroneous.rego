package t
s.f(x) := 1 if { upper(x); abs("a") }
s.p contains 1 if abs("a")
s.p contains 2
s.o[k] := 1 if { k := "a"; abs("a") }
s.q := 1 if abs("a")
s.q := 2
c1 if lower(s)
c2 if lower(s.p)
c3 if lower(s.o)
c4 if lower(s.q)
