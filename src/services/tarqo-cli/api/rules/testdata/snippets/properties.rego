enforce[decision] {
	parameters := {"tags": ["owner"], "regions": {""}, "max_age": 0, "naming": {"prefix": ""}}
	data.library.v1.terraform.aws.s3.bucket_tags[message] with data.library.parameters as parameters
	decision := {"allowed": false, "message": message}
}
