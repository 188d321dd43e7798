package k

s contains "a"
o["a"] := 1
arr := [1, 2]
f(x) := upper(x)
g(x, y) := x + y
pk.h(x) := concat(",", x)
cmp := [x | some x in s]
ev if every x in arr { x > 0 }

c1 if { some x in s; abs(x) }
c2 if { some k, _ in o; abs(k) }
c3 if { some i, _ in arr; lower(i) }
c4 if { x := data.k.s[_]; abs(x) }
c5 if lower(pk)
c6 if lower(cmp)
c7 if lower(ev)
c8 if { data.k.o[k]; abs(k) }
c9 if { arr[i]; lower(i) }
