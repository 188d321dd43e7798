package p
allow { x = data.a; x = y.b; y = x.c; x.d }
