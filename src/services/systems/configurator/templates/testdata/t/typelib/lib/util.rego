package lib

ok := true
