package t

nk := {1: "a"}
mixed := {1, "a", [1]}
deep := [[1], {"a": {2}}]
inp := input
base := data.foo
cnt := count([1])
q := {"a": 1, "b": "s"}
qv := q[_]
default fd(_) := 0
fd(x) := "s" if x == 1
fe(x) := 1 if x
else := "s"
sk contains x if x := q[_]
ok := {k: 1 | some k in [1]}
arrc := [1, 2][_]

c1 if lower(nk)
c2 if lower(mixed)
c3 if lower(deep)
c4 if lower(inp)
c5 if lower(base)
c6 if lower(cnt)
c7 if abs(qv)
c8 if count(fd(1))
c9 if count(fe(1))
c10 if lower(sk)
c11 if lower(ok)
c12 if lower(arrc)
c13 if lower(data.t.nk[1])
c14 if lower(data.t.deep[1].a)
