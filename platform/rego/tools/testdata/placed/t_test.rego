package t

test_placed if data.x.a == 1
