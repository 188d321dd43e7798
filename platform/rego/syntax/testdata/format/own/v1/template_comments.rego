package a

# Comments in template strings: within an expression they are placed by their
# rows; on the opening brace's row they lead the expression; those of folded
# constants move on to the next expression, or out of the string.
e := $"{[1,   2,
3,	4]} {{1,   2,  # z41
3,	4}} {{"a":   `foo`,
`b`:"bar"}}"

f := $"x{ {"a": 1, # c
"b": 2} }y"

g := $"{[x |  # z42
x := ["a", "b"][_]]}"

j1 := $"{y # c
# d
}"

j2 := $"{y # c
# d
} {z}"

j3 := $"{true # c
# d
} {z}"

j4 := $"{y # c
# d
} tail"

j6 := $"{true # c
} x"
