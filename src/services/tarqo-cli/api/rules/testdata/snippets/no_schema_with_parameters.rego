enforce[decision] {
	parameters := {whitelist: {"hooli.com": []}}
	data.library.v1.kubernetes.admission.storage.repository_unsafe_exact[message] with data.library.parameters as parameters
	decision := {"allowed": false, "message": message}
}
