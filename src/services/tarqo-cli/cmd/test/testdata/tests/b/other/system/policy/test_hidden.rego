package policy

test_hidden { false }
