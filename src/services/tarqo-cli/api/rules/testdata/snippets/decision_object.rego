enforce[decision] {
	data.library.v1.stacks.compliance.pod_security[message]
	decision := {
		"allowed": false,
		"message": message,
		"severity": "high \"critical\"\n",
		"score": "7",
		"tags": set(),
		"refs": [],
		"enforced": true,
	}
}
