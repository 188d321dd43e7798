terraform {
  required_version = ">= 1.5.0"

  required_providers {
    aws = {
      source  = "hashicorp/aws"
      version = "~> 5.0"
    }
    random = {
      source  = "hashicorp/random"
      version = ">= 3.4"
    }
  }

  backend "s3" {
    bucket = "acme-terraform-state"
    key    = "network/terraform.tfstate"
    region = "eu-west-1"
  }
}

provider "aws" {
  region = var.region

  default_tags {
    tags = local.common_tags
  }
}

provider "aws" {
  alias  = "us"
  region = "us-east-1"
}

locals {
  environment = terraform.workspace == "default" ? "dev" : terraform.workspace
  name_prefix = "acme-${local.environment}"
  common_tags = merge(var.tags, {
    Environment = local.environment
    ManagedBy   = "terraform"
  })
  ports        = [22, 80, 443]
  max_size     = 3 * 2
  public_cidrs = [for k, s in var.subnets : s.cidr_block if s.public]
}

data "aws_ami" "ubuntu" {
  most_recent = true
  owners      = ["099720109477"] # Canonical

  filter {
    name   = "name"
    values = ["ubuntu/images/hvm-ssd/ubuntu-jammy-22.04-amd64-server-*"]
  }

  filter {
    name   = "virtualization-type"
    values = ["hvm"]
  }
}

resource "aws_vpc" "main" {
  cidr_block           = "10.0.0.0/16"
  enable_dns_hostnames = true

  tags = {
    Name = "${local.name_prefix}-vpc"
  }
}

resource "aws_subnet" "this" {
  for_each = var.subnets

  vpc_id                  = aws_vpc.main.id
  cidr_block              = each.value.cidr_block
  map_public_ip_on_launch = each.value.public

  tags = {
    Name = "${local.name_prefix}-${each.key}"
  }
}

resource "aws_security_group" "web" {
  name        = "${local.name_prefix}-web"
  description = "Web servers"
  vpc_id      = aws_vpc.main.id

  dynamic "ingress" {
    for_each = local.ports
    iterator = port
    content {
      from_port   = port.value
      to_port     = port.value
      protocol    = "tcp"
      cidr_blocks = ["0.0.0.0/0"]
    }
  }

  egress {
    from_port   = 0
    to_port     = 0
    protocol    = "-1"
    cidr_blocks = ["0.0.0.0/0"]
  }

  lifecycle {
    create_before_destroy = true
  }
}

resource "aws_instance" "web" {
  count = var.instance_count

  ami                    = data.aws_ami.ubuntu.id
  instance_type          = count.index == 0 ? "t3.medium" : "t3.small"
  subnet_id              = values(aws_subnet.this)[count.index % length(aws_subnet.this)].id
  vpc_security_group_ids = [aws_security_group.web.id]
  monitoring             = true

  root_block_device {
    volume_size = 20 * 1024 / 1024
    encrypted   = true
  }

  user_data = <<-EOF
    #!/bin/bash
    echo "Hello from instance ${count.index}" > /var/www/html/index.html
    systemctl enable --now nginx
  EOF

  tags = merge(local.common_tags, {
    Name = format("%s-web-%02d", local.name_prefix, count.index + 1)
  })

  depends_on = [aws_security_group.web]
}

resource "aws_s3_bucket" "logs" {
  bucket        = "${local.name_prefix}-logs"
  force_destroy = false
}

resource "random_password" "db" {
  length  = 24
  special = true
}

module "vpc_endpoints" {
  source  = "terraform-aws-modules/vpc/aws//modules/vpc-endpoints"
  version = "5.1.2"

  vpc_id = aws_vpc.main.id
  endpoints = {
    s3 = {
      service = "s3"
      tags    = { Name = "s3-vpc-endpoint" }
    }
  }

  providers = {
    aws = aws.us
  }
}

module "bastion" {
  source   = "./modules/bastion"
  for_each = toset(["a", "b"])

  name      = "bastion-${each.key}"
  subnet_id = aws_subnet.this[each.key].id
}

output "instance_ids" {
  description = "IDs of the web instances"
  value       = aws_instance.web[*].id
}

output "bastion_ips" {
  value     = { for k, m in module.bastion : k => m.public_ip }
  sensitive = false
}
