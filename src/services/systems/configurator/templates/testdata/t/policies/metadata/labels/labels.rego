package metadata.labels

labels := {"team": data.metadata.labels.team}
