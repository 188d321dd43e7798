enforce[decision] {
	data.library.v1.kubernetes.admission.images.latest_tag[reason]
	decision := {"allowed": false, "message": message}
}
