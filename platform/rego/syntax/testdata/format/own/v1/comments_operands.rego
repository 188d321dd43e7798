package a

# Terms kept as written are followed by the rest of their expression (the
# reference formatter drops it, or the closing parenthesis of a call).
p if {
	not {"a": # c
	1} == x # d
}

p if {
	{"a": # c2
	1} == input.y # d
}

p if {
	count(  {"a": #1
"b"} #2
   )   ==   x
	y := 1
}

p if {
	count(  {"a": #1
"b"} #2
   )  
}

p if {
  f(  {"a": 1,   "b":
 2 # c
}  )
}

# Comments after these are kept.
q := [1, # e
2] # f
