package a

import rego.v1

allow if {
	user := input.user
	user == "alice"
}

test_allow if allow with input as {"user": "alice"}

test_deny if {
	not allow with input as {"user": "alice"}
}

test_print if {
	print("checking", 1 + 1)
	false
}

todo_test_later if false

test_two if false

test_two if true

test_keys[k] := v if {
	some k, v in {"p": true, "q": 1 == 2}
}
