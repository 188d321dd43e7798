package a

# A body on the row the head ends on stays on the head's line; parameters
# starting below the parenthesis go on lines of their own.
p :=
  1 if { input.x }

q[
"a"] := 1 if { input.x }

r[
"a"] := 1 if {
input.x }
q1 := 1

s := {
"a": 1} if { input.x }

t := [1,
2] if { input.x }
u contains {
"a": 1} if { input.x }
f(x,
y) := 1 if { input.x }

g(
x, y) := 1

h(
_) := 1

a.b := 1 if true
c[
"d"] if x := 10
e.f := 2 if true
