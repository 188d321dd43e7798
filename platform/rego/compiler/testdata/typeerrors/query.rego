package t

p := 1
s contains "a"
f(x) := [x]
