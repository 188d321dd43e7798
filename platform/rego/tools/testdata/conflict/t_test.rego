package t

test_never_runs if true
