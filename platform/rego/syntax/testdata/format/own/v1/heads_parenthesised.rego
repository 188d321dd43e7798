package p

(k) := 2
(p.q) := 1

(r[1]) := 2
(f(x)) := x

((g())) = 1
