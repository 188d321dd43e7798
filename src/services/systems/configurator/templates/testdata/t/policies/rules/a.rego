package rules

import data.TYPELIB.lib

allow { lib.ok }
