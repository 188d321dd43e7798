package t

# a long "have" list elides types over 32 characters
a if array.concat({"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa": 1}, [1])
b if array.concat({"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa": 1}, [[1], [2]])
c if array.slice({"aaaaaaaaaaaaaaaa": 1}, {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa": 1}, 1)
d if array.slice({"aaaaaaaaaaaaaaaaa": 1}, {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa": 1}, 1)

# up to 74 characters nothing is elided
e if trim({"a": 1, "b": [1], "ccccccccccccccccccc": "x"}, 1)
f if trim({"a": 1, "b": [1], "cccccccccccccccccccc": "x"}, 1)
g if array.concat({"aaaaaa": 1, "bbbbbb": 2}, {"aaaaaa": 1, "bbbbbb": 2})

# empty literals, sets in the reference's order of kinds
h if trim([], {})
i if trim(set(), {1, "a", true, null, [1], {"a": 1}})
