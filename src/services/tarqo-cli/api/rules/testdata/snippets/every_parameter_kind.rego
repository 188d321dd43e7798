monitor[decision] {
	parameters := {"mode": "strict", "suffix": ".example.com", "empty": "", "replicas": 2.5, "broken": 0, "hosts": {"b.example.com", "a.example.com"}, "ports": {"web": {80, 443}, "db": {5432}}, "owners": {"ops": {"alice"}}, "labels": {"tier": "web"}, "none": {}}
	data.library.v1.kubernetes.admission.network.ingress_hosts[message] with data.library.parameters as parameters
	decision := {"allowed": false, "message": message}
}
