package p
x { data[data.x] with data.y as data.z }
y := [a | a := data.q[_]]
