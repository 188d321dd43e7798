package p
import rego.v1
allow if { some x in data.a; x.b == data.c[data.d] }
f(x) := y if { y := data.lib[x] }
