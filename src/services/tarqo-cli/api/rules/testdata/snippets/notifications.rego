monitor[decision] {
	data.library.v1.notifications.slack.notify[notification]
}
