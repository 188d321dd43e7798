#!/bin/sh
# rego_unit and rego_eval on the folders of testdata/: where data files go,
# and that a loading error stops them before any test or evaluation. The
# messages are the reference engine's (`opa test`, `opa eval`) on the same
# folders.
#   loading_test.sh REGO_UNIT REGO_EVAL
unit=$1 eval=$2
cd "$(dirname "$0")/testdata" || exit 1
fails=0
# check NAME WANT_STATUS WANT_OUTPUT COMMAND...: the output is stdout and stderr together.
check() {
  name=$1 want_status=$2 want=$3
  shift 3
  got=$("$@" 2>&1)
  status=$?
  if [ "$status" != "$want_status" ] || [ "$got" != "$want" ]; then
    printf 'FAIL %s: status %s (want %s)\n--- got\n%s\n--- want\n%s\n' "$name" "$status" "$want_status" "$got" "$want"
    fails=$((fails + 1))
  fi
}

check "unit: data under a folder goes to its path" 0 "PASS: 1/1" "$unit" placed
check "unit: conflicting data" 1 \
  "1 error occurred during loading: conflict/y.yaml: merge error: conflicting values at data.a, also defined in conflict/x.yaml" \
  "$unit" conflict
check "unit: data where a rule is" 1 \
  "1 error occurred: rule/a.rego:3: rego_compile_error: conflicting rule for data path a/b found" \
  "$unit" rule
check "eval: conflicting data" 1 '{
  "errors": [
    {
      "message": "conflict/y.yaml: merge error: conflicting values at data.a, also defined in conflict/x.yaml"
    }
  ]
}' "$eval" --data conflict data
check "eval: data where a rule is" 1 '{
  "errors": [
    {
      "message": "conflicting rule for data path a/b found",
      "code": "rego_compile_error",
      "location": {
        "file": "rule/a.rego",
        "row": 3,
        "col": 1
      }
    }
  ]
}' "$eval" --data rule/a.rego --data rule/data.yaml data
check "eval: data under a folder goes to its path" 0 "$(printf '{\n  "result": [\n    {\n      "expressions": [\n        {\n          "value": 1,\n          "text": "data.x.a",\n          "location": {\n            "row": 1,\n            "col": 1\n          }\n        }\n      ]\n    }\n  ]\n}')" \
  "$eval" --data placed data.x.a
[ "$fails" = 0 ]
