package api.items

default allow = false 

allow {
	input.attributes.request.http.method == "GET"
	input.parsed_path = ["api", _, "items"]
	# parse subject from request
	# map subject to roles from data provider
	# make sure one of subject's assigned roles matches "admin"
	# replace the next line with the role check; until then this rule allows nothing
	false
}

