enforce[decision] {
	parameters := {}
	data.global.systemtypes["terraform:2.0"].library.policy.s3.bucket_public[message] with data.library.parameters as parameters
	decision := {
		"allowed": false,
		"message": message,
		"resource": "bucket",
	}
}
