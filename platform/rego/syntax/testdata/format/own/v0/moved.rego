package stacks.s1.x.rules

import data.stacks.s1.x.lib as lib
import data.global.systemtypes["t:1.0"].util

deny[msg] {
	data.stacks.s1.x.config.enabled
	v := data.stacks.s1.x.values[input.kind]
	msg := sprintf("%v %v", [v, util.name(lib.x)])
}
