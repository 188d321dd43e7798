enforce[decision] {
	parameters := {"owner": "platform"}
	data.library.v1.kubernetes.mutating.labels.add_owner[decision] with data.library.parameters as parameters
}
