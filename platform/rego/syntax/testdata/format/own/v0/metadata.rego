# METADATA
# title: Storage rules
# description: |
#   Checks volumes
#   of workloads.
# scope: package
# related_resources:
# - https://example.com/docs
# custom:
#   severity: high
package library.v1.kubernetes.admission.storage

# METADATA
# title: Deny unsafe repositories
# entrypoint: true
deny[msg] {
    input.request.kind.kind == "Pod"
    msg := "unsafe"   # inline
}

# METADATA
# scope: rule
# schemas:
#   - input: schema.input
allow = true { not deny[_] }
