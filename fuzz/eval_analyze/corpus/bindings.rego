package p
p[k] = v { v = data.m[k] }
allow { data.users[input.name].admin }
allow { x = data.a[i]; x.b; count(x) > 0 }
