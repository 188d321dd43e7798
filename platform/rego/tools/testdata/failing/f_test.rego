package t

test_fails if 1 == 2

test_passes if true
