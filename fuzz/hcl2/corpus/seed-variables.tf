variable "region" {
  description = "AWS region to deploy into"
  type        = string
  default     = "eu-west-1"
}

variable "instance_count" {
  type    = number
  default = 2

  validation {
    condition     = var.instance_count > 0 && var.instance_count <= 10
    error_message = "The instance count must be between 1 and 10."
  }
}

variable "subnets" {
  description = "Subnets by availability zone suffix"
  type = map(object({
    cidr_block = string
    public     = optional(bool, false)
  }))
  default = {
    "a" = { cidr_block = "10.0.1.0/24", public = true }
    "b" = { cidr_block = "10.0.2.0/24" }
  }
}

variable "tags" {
  type     = map(string)
  default  = {}
  nullable = false
}

variable "db_password" {
  type      = string
  sensitive = true
}

variable "retention_days" {
  type    = number
  default = 7 * 4
}
