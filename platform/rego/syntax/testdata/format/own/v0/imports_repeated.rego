package p

import data.a
import input.x
import data.a
import future.keywords.in
import future.keywords.in

(k) = 2

(f(x)) = x

q { 1 in [1] }
