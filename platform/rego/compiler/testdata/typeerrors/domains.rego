package t
s := {"a"}
arr := ["a"]
c1 if every x in s { abs(x) }
c2 if every i, x in arr { lower(i); x }
c3 if { x := [y | some y in s]; abs(x[0]) }
c4 if { some x in {"a": 1}; lower(x) }
c5 if { x := s; some y in x; abs(y) }
c6 if { walk(input, [p, v]); lower(p) }
