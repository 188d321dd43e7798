package a

# Comments inside terms that cannot be laid out keep the term as written. The
# reference drops the bracket closing the key of q.
value := {"a":  # test 1
"b", # x
"c": 1}

p {
  y := f({"a": #1
"b"} #2
  )
}

x := [{"a":
  1} # c
]

p[
  "x"   # c
  ] = true

q[{"a": # c
1}] # d
{
	true
}

r[x] {
	x := [1, # c
	2] # d
}
