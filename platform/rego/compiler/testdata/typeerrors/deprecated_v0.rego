package t

a { all([true]) }
b { re_match("a", "a") }
c := cast_array([1])
