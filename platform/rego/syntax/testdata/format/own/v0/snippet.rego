package policy["com.tarqo.kubernetes.validating"].rules.rules

enforce[decision] {
	parameters := {"exclude": ["kube-system"], "prohibited":  ["a",
  "b"]}
  data.library.v1.kubernetes.admission.storage.repository_unsafe_exact[message] with data.library.parameters as parameters
	decision := {"allowed": false, "message": message}
}

monitor[decision] {data.global.systemtypes["terraform:2.0"].library.x.r[message]
	decision := {
	  "allowed": false,
	  "message": message
	}
}
