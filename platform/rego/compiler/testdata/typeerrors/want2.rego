package t

a if io.jwt.decode_verify("a", 1, 2)
b if io.jwt.decode(1, 2)
c if count(1)
d if json.marshal_with_options(1, 2)
e if providers.aws.sign_req({}, {}, "x", 1)
f if regex.find_all_string_submatch_n(1, "a", 1)
g if strings.any_prefix_match(1, 1)
h if json.filter(1, 2)
i if to_number([])
