# METADATA
# title: Example
# authors:
# - Jane Doe <jane@example.com>
package example

import rego.v1

# METADATA
# description: allow admins
# entrypoint: true
allow if {
	some role in input.roles
	role == "admin"
}

# METADATA
# scope: document
# title: Reasons
reasons contains r if { r := "x" }
reasons contains "y"
