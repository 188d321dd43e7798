package stacks.x

deny[msg] { msg := data.stacks.x.reason }
