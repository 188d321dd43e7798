package tests

test_allow { data.policy.allow with input as {"x": 1} }

test_library { data.libraries.lib1.ok }

test_settings { data.config.mode == "strict" }

test_fails { false }
