ignore[decision] {
	parameters := {
		"hosts": {
			"a.example.com",
			"b.example.com",
		},
		"ports": {"web": {80, 443}},
	}
	data.library.v1.kubernetes.admission.network.ingress_hosts[message] with data.library.parameters as parameters
	decision := {"allowed": false, "message": message}
}
