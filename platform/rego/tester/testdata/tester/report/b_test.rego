package b

import rego.v1

test_value := true

test_number := 1

test_trace if {
	x := 1
	x == 2
}
