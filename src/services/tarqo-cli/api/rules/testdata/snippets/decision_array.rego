monitor[decision] {
	data.library.v1.stacks.compliance.pod_security[message]
	decision := {
		"allowed": false,
		"denied": true,
		"message": sprintf("%v", [message]),
	}
}
