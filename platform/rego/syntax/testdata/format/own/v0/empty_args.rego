package t

foo() = {"a": 1}

bar() = x {
	x := 2
}

baz() {
	true
}

qux() = 3 { input.x }

use := foo.a
