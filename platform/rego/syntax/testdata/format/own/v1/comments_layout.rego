package a

# Comments inside terms that cannot be laid out keep the term as written.

value := {"a":  # test 1
"b"}

value := {"a":  # test 1
"b", # x
"c": 1}

value := [1,  # test 1
   2,    3]

value := {"a": "b", # x
   "c":    1 # y
}

value := [1, {"a":   # x
  "b"},    # y
  "c" ]

value := {"a":   # x
  "b"}    # y

p if {
  y := f({"a": #1
"b"} #2
  )
}

p if {
  y := {{"a": #1
"b"} #2
  }
}

p if {
  y := [x | x := {"a": #1
"b"} #2
  ]
}

x := {"a": "b", "c":
  "d"   # c
}

x := f(1, # c
  2)

x := [{"a":
  1} # c
]

x := f({"a":
  1} # c
)

x := [y | y := {"a":
  1} # c
]

x := [1, 2, y[
"a" # c
]]

x := f(1, y[
"a" # c
])

p if {
	x   ==   {"a": #1
"b"} #2
   
   true
}

p if {
	y   :=   {"a": #1
"b"} #2
   == x
}

p if {
	x := [1, {"a": #1
"b"}, #2
"c"] + y
	true
}

p if {
	x := 1 +  # a
    2 # b
	true
}

x := [y   | y  :=   {"a": 1, "b":
 2 # c
}]

p if {
	x  ==  count(  {"a": #1
"b"} #2
   )
}

p if {
	some x in [1, # a
	2] # b
	x > 1
}

p if {
	x := {"a": 1} with input as {"b": # c
	2} # d
}

f(x) := {"a": # c
  x} # d

p if {
	every x in {1, # a
	2} # b
	{
		x > 0
	}
}

x := [
  "x"
  # c
  ]

f(a, # c
  b) := 1

p := 1 if {
	true
} else := {"a": # c
	2} # d

p if {
	x := {k: v | # c
		some k, v in input # d
	}
}

p if {
	x := {k: v | some k, v in {"a": # c
	1} # d
	}
}

# METADATA
# title: x
p := {"a": 1, # c
"b": 2} # d

q := [1, 2, 3] # e

p if {
	x := sprintf("%v", [ # c
		1,
	]) # d
}

p := {
	"a": [1, # c
	2], # d
	"b": 3,
}

p := {
	"a": {"x": # c
	1}, # d
	"b": 3,
}

p := [
	{"x": # c
	1}, # d
	3,
]

p[x] := y if { # c
	x := "a" # d
	y := {"b": 1, # e
	"c": 2}
}

p if {
	x := {1, # c
	2} | {3}
}

x := [1,
# c
{"a":
# d
"b"}]

x := [1,
# c
2]

p if {
	x := {"a": 1} # c
	y := [1, 2 # d
	] # e
}

p := {"a": "b"} if { # c
	true
}

p if {
	x := {"a": 1,
	# c
	"b": 2}
}

default p := {"a": # c
1} # d

p if {
	input.x with input as {"a": # c
	1} # d
	with data.x as 2
}

p := x if {
	x := [v |  # c
		v := 1 # d
	]
}
