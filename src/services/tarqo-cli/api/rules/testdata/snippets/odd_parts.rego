enforce[decision] {
	data.library.v1["team-a"]["not"]["in\"jection\"].x"]["rule-1"][message]
	decision := {"allowed": false, "message": message}
}
