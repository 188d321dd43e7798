region         = "eu-central-1"
instance_count = 3
tags = {
  Team       = "platform"
  CostCenter = "1234"
}
subnets = {
  a = {
    cidr_block = "10.1.1.0/24"
    public     = true
  }
}
allowed_cidrs = [
  "10.0.0.0/8",
  "192.168.0.0/16", # office
]
