locals {
  users = ["alice", "bob"]

  motd = <<EOT
Welcome to ${var.hostname}!
%{ if var.maintenance ~}
The system is under maintenance.
%{ else ~}
All systems operational.
%{ endif ~}
EOT

  hosts_file = <<-HOSTS
    127.0.0.1 localhost
    %{~ for name, ip in var.hosts }
    ${ip} ${name}
    %{~ endfor }
  HOSTS

  static_list = <<-EOT
    %{ for u in ["alice", "bob"] ~}
    user: ${u}
    %{ endfor ~}
  EOT

  greeting = "Hello, %{ if var.name != "" }${var.name}%{ else }stranger%{ endif }!"
  literal  = "Use $${var.name} to interpolate and %%{ if } for directives"
  windows  = "C:\\Program Files\\App\t(x86)"
  unicode  = "caf\u00e9 \U0001F680"
  joined   = "${join(", ", local.users)}"
  simple   = "${"pre"}-${1 + 2}-${true}"
  price    = "$${var.price} costs $5"
}

resource "aws_iam_policy" "read_only" {
  name   = "read-only"
  policy = <<POLICY
{
  "Version": "2012-10-17",
  "Statement": [
    {
      "Effect": "Allow",
      "Action": ["s3:GetObject"],
      "Resource": "arn:aws:s3:::${var.bucket}/*"
    }
  ]
}
POLICY
}

resource "aws_iam_role_policy" "inline" {
  name = "inline"
  role = aws_iam_role.app.id
  policy = jsonencode({
    Version = "2012-10-17"
    Statement = [{
      Effect   = "Allow"
      Action   = ["logs:CreateLogStream", "logs:PutLogEvents"]
      Resource = "*"
    }]
  })
}
