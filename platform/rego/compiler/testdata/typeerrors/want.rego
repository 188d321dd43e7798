package t

# elided: unions and fixed shapes the call got right, and long types
a if glob.match(1, null, "b")
b if glob.match("a", 1, "b")
c if concat(1, ["a"])
d if concat(1, 2)
e if time.clock(1, 2)
f if time.clock("1")
g if {
	x := time.clock("1")
}

h if time.clock("a", [1, 2, 3])
i if graph.reachable({}, [], 1)
