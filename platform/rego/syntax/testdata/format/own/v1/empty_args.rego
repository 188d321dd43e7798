package t

foo() := {"a": 1}

bar() = x if {
	x := 2
}

baz() if true

qux() if { input.x }

count() := 3

a.b() := 4

default d() := 5

use := foo.a
