package t

# complete rules: constants, chains, several definitions, default, else
p := 1
q := {"b": 1, "a": "s"}
chain := p
several := {"b": 1} if input.a
several := {"a": "s"} if input.b
several := {} if input.c
same := 1 if input.a
same := 2 if input.b
withany := 1 if input.a
withany := input.x if input.b
default dflt := {}
dflt := {"a": [1]} if input.c
els := 1 if input.b
else := [1]
bad := 1 if startswith(input.a, 1)

# partial sets and objects
s contains 1
s contains "a"
s2 contains x if some x in [1, 2]
o[k] := v if some k, v in {"a": [1]}
o2[input.x] := null
o3[x][y] := 1 if {
	some x in ["a"]
	some y in ["b"]
}

# functions
f(x) := x + 1
g(x) := [x]
h(x) := x
u(1) := 1
u(2) := {"a": 1}

# ref heads and packages
a.b.c := 1
a.b.d := "s"
sub.bad := 1 if startswith(input.a, 2)
sub.ok := "s"
sub.fn(_) := 1

c1 if lower(p)
c2 if lower(q)
c3 if lower(q.a)
c4 if lower(chain)
c5 if lower(several)
c6 if lower(same)
c7 if lower(withany)
c8 if lower(dflt)
c9 if count(dflt)
c10 if lower(els)
c11 if lower(bad)
c12 if lower(s)
c13 if lower(s2)
c14 if lower(s2[1])
c15 if lower(o)
c16 if lower(o.a)
c17 if lower(o2)
c18 if lower(o3)
c19 if lower(f(1))
c20 if lower(g(1))
c21 if lower(h(1))
c22 if lower(u(1))
c23 if lower(a)
c24 if lower(a.b)
c25 if lower(data.t.a.b.c)
c26 if lower(sub)
c27 if lower(data.t.nosuch)
c28 if lower(data.t.sub[input.k])
c29 if {
	x := q
	lower(x)
}
c30 if concat(p, s)
