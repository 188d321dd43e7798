package metadata.labels

labels := {"team": "a"}

test_labels { data.metadata.labels.labels.team == "a" }
