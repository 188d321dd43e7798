package c

import rego.v1

q := x if some x in [1, 2]

test_conflict if q == 1

test_ok if {
	some n in [1, 2, 3]
	n > 2
}
