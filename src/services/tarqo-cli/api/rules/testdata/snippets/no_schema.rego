enforce[decision] {
	data.library.v1.kubernetes.admission.storage.repository_unsafe_exact[message]
	decision := {"allowed": false, "message": message}
}
