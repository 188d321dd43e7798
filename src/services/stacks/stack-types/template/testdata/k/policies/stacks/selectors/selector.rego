package stacks.selectors

systems[id] {
  id := "chosen"
}
