package a

# Comments inside the brackets of rule heads.

p[
  {"a":    "b"}   # c
  ] := true

p[  {"a":    "b"}   # c
  ] := true

p[
  "x"   # c
  ] := true

p[ # c
  "x"
  ] := true

p contains [
  "x"  # c
  ] 
