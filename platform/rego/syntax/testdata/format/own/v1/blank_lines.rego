package t

a := 1
b if { input.x }
c := 2
d if {
	input.y
}
e := 3

f if { input.x; input.y }
g := 4
default h := false
h if input.z
i := 5
default j := 1
default k := 2
l if { input.q }
m if { input.q }
n := 1
o contains x if { x := 1 }
p := 1
q(x) if { x }
r := 1
s if {
	input.a
	input.b
}
t := 1
b_e2 := 1
f if { input.x; input.y }
b_x := 1
b_y if {
	input.a
}
b_z if {
	input.b
}
b_w := 1
b_v if {
	input.c == {
		"a": 1,
	}
}
b_u := 1
b_obj := {
	"a": 1,
}
b_after := 1
b_s2 if {
	input.a
} else := 2
b_n := 1
fn(x) if {
	x
}
b_n2 := 1
b_ps contains 1 if {
	input.a
}
b_n3 := 1

b_n4 := 1
b_y4 if {
	input.a
}
c_a := 1
c_b if { input.c == {"a": 1,
} }
c_c := 1
c_d if { [x | some x in [1]; x > 0] }
c_e := 1
c_f if { input.x } else := 3
c_g := 1
c_h := {"a": 1,
"b": 2}
c_i := 1
c_j if {
	input.a
	input.b
}
