package t

# café
p := 1
