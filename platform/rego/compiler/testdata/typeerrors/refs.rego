package t

obj := {"a": 1, "b": {"c": 2}}

p if {
	v := data.t.obj.b
	v.d == 1
}

q if data.t.obj.b[k].e

r if {
	x := [1, "a"]
	x[2]
}

s if {
	x := {"a": {"b": 1}}
	x.a.b.c
}

t if {
	x := {"a": 1}
	k := 1
	x[k]
}

u if {
	x := []
	x[0]
}

w if {
	x := [1, {"a": 1}]
	x[_].b
}
