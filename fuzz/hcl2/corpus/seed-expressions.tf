locals {
  # arithmetic and precedence
  a     = 1 + 2 * 3 - 4 / 2
  b     = (1 + 2) * 3 % 4
  c     = -5 + 10
  ratio = 1 / 3
  cmp   = 3 >= 2 && !(1 == 2) || false
  eq    = [1, "two", { three = 3 }] == [1, "two", { three = 3 }]

  # conditionals
  size    = true ? "large" : "small"
  mixed   = false ? 10 : "ten"
  nested  = 1 > 2 ? "a" : 2 > 1 ? "b" : "c"
  unknown = var.enabled ? 1 : 0

  # collections
  list = [1, 2, 3]
  nested_obj = {
    name         = "x"
    "quoted key" = [true, null]
    inner        = { deep = 1.50 }
  }
  partial = [1, var.two, 3 * 1]

  # for expressions, splats and indexing
  doubled  = [for n in [1, 2, 3] : n * 2]
  evens    = [for n in [1, 2, 3, 4] : n if n % 2 == 0]
  by_name  = { for s in ["a", "bb", "ccc"] : s => "${s}!" }
  grouped  = { for n in [1, 2, 3, 4, 5] : (n % 2 == 0 ? "even" : "odd") => n... }
  names    = [{ name = "a" }, { name = "b" }][*].name
  from_var = [for s in var.items : upper(s)]
  ids      = aws_instance.web[*].id
  first    = aws_instance.web[0].id
  legacy   = aws_instance.web.0.id
  picked   = ["x", "y", "z"][1]
  member   = { a = { b = "c" } }.a.b

  # functions are never called
  upper       = upper("abc")
  merged      = merge({ a = 1 }, { b = 2 })
  expanded    = max([1, 2]...)
  provider_fn = provider::aws::arn_parse("arn:aws:s3:::bucket")

  # multi-line expressions inside brackets
  long = (
    1 +
    2
  )
  args = coalesce(
    var.primary,   # first choice
    var.secondary, /* fallback */
    "default",
  )
}
