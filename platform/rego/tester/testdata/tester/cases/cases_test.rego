package cases_test

inc := {
	"a": {"in": 1, "want": 2},
	"b": {"in": 2, "want": 3},
	"c": {"in": 3, "want": 5},
}

test_inc[name] if {
	some name, c in inc
	c.in + 1 == c.want
}

# A case fails where the body stops after its key is bound.
test_early[n] if {
	some n in ["z", "a", "m"]
	n != "m"
}

# Cases of two keys: "s" never binds the second one.
test_nested[a][b] if {
	some a in ["p", "s"]
	a == "p"
	some b in ["q", "r"]
	b == "q"
}

test_values[n] := v if {
	some n, v in {"t": true, "f": false}
}

test_keys[k] if {
	some k in [[1, 2], {"a": 1}, {3}, 1.5, null]
}

test_computed[lower(n)] if {
	some n in ["A"]
}

# No case is reached: the test passes.
test_none[n] if {
	false
	n := "q"
}

test_twice[n] if {
	some n in ["m"]
}

test_twice[n] if {
	some n in ["o"]
	false
}

# Not parameterised: a fixed key, a set.
test_fixed["k"] if true

test_set contains x if {
	some x in [1]
}

# Keys other than strings are paths of their own: the default is at a[1].
default a[1] := 0

test_default_at_number_key if a[1] == 0

# A fixed key that is no string.
test_number_key[1] if true
