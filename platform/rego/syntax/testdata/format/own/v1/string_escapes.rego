package a

# Keys that need escapes in brackets: control characters as \u escapes (the
# reference writes \x01, which does not parse).
x := data["a\u0001b"]
y := data["tab\there"]
z := data["\u00e9\u200b\u2028"]
w := data["\ud83d\ude00"]
v := data["\u007f\u0080\ufeff"]
u := data["x\"y\\z"]
k := data[`raw\n`]
s := {"a\u0001": 1}
