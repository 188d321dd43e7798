package t

q := [1,
