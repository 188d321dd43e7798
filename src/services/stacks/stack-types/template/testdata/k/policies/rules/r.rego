package rules

allow := true
