#!/bin/sh
# rego_unit, rego_eval and rego_fmt on the folders of testdata/: where data
# files go, that loading errors (all of them, in loading order) stop them
# before any test or evaluation, and that their command lines refuse what
# they do not know. Each expected output is the reference engine's on the
# same folders, by the command named above the case (run in testdata/); the
# usage text after an "Error:" line is ours, so only that line is compared.
#   loading_test.sh REGO_UNIT REGO_EVAL REGO_FMT
unit=$1 eval=$2 fmt=$3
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
# check_first NAME WANT_STATUS WANT_FIRST_LINE COMMAND...
check_first() {
  name=$1 want_status=$2 want=$3
  shift 3
  got=$("$@" 2>&1)
  status=$?
  first=$(printf '%s\n' "$got" | head -n 1)
  if [ "$status" != "$want_status" ] || [ "$first" != "$want" ]; then
    printf 'FAIL %s: status %s (want %s)\n--- got\n%s\n--- want first line\n%s\n' "$name" "$status" "$want_status" "$got" "$want"
    fails=$((fails + 1))
  fi
}

# opa test placed
check "unit: data under a folder goes to its path" 0 "PASS: 1/1" "$unit" placed
# opa test conflict
check "unit: conflicting data" 1 "2 errors occurred during loading:
conflict/y.yaml: merge error: conflicting values at data.a, also defined in conflict/x.yaml
conflict/z.yaml: merge error: conflicting values at data.a, also defined in conflict/x.yaml" "$unit" conflict
# opa test rule
check "unit: data where a rule is" 1 \
  "1 error occurred: rule/a.rego:3: rego_compile_error: conflicting rule for data path a/b found" \
  "$unit" rule
# opa test nosuchdir
check "unit: a path that does not exist" 1 \
  "1 error occurred during loading: stat nosuchdir: no such file or directory" "$unit" nosuchdir
# opa test nosuch1 placed nosuch2
check "unit: every path that does not exist, in order" 1 "2 errors occurred during loading:
stat nosuch1: no such file or directory
stat nosuch2: no such file or directory" "$unit" nosuch1 placed nosuch2
# opa test mixed
check "unit: parse errors and conflicts in loading order" 1 "5 errors occurred during loading:
mixed/a.rego:3: rego_parse_error: unexpected } token
	p := }
	     ^
mixed/a.rego:3: rego_parse_error: unexpected } token: expected rule value term (e.g., p := <VALUE> { ... })
	p := }
	     ^
mixed/y.yaml: merge error: conflicting values at data.a, also defined in mixed/x.yaml
mixed/z.rego:4: rego_parse_error: unexpected eof token
	q := [1,
	       ^
mixed/z.rego:4: rego_parse_error: unexpected eof token: expected rule value term (e.g., q := <VALUE> { ... })
	q := [1,
	       ^" "$unit" mixed
# opa test placed --run=nomatch; opa test placed -r nomatch -f=json; opa test placed -f json --run nomatch
check "unit: --run=PATTERN" 0 "" "$unit" placed --run=nomatch
check "unit: -r PATTERN -f=json" 0 "[]" "$unit" placed -r nomatch -f=json
check "unit: -f json --run PATTERN" 0 "[]" "$unit" -f json --run nomatch placed
# opa test failing; opa test --coverage failing
check_first "unit: a failing test" 2 "failing/f_test.rego:3:" "$unit" failing
check_first "unit: a failing test under --coverage" 1 "failing/f_test.rego:3:" "$unit" --coverage failing
check_first "unit: -c" 1 "failing/f_test.rego:3:" "$unit" -c failing
# opa test placed --bogus, -x, --bogus=1, --format=xml, --timeout=abc, --run, --coverage=maybe; opa test
check_first "unit: unknown flag" 1 "Error: unknown flag: --bogus" "$unit" placed --bogus
check_first "unit: unknown flag with a value" 1 "Error: unknown flag: --bogus" "$unit" --bogus=1 placed
check_first "unit: unknown shorthand" 1 "Error: unknown shorthand flag: 'x' in -x" "$unit" placed -x
check_first "unit: unknown shorthand among known ones" 1 "Error: unknown shorthand flag: 'x' in -x" "$unit" placed -vx
check_first "unit: bad duration" 1 'Error: invalid argument "abc" for "--timeout" flag: time: invalid duration "abc"' \
  "$unit" placed --timeout=abc
check_first "unit: flag without its value" 1 "Error: flag needs an argument: --run" "$unit" placed --run
check_first "unit: bad switch value" 1 \
  'Error: invalid argument "maybe" for "-c, --coverage" flag: strconv.ParseBool: parsing "maybe": invalid syntax' \
  "$unit" placed --coverage=maybe
check_first "unit: no path" 1 "Error: specify at least one file" "$unit"
# Flags the reference has and this tool does not: refused, never taken for paths.
for flag in --explain=fails --var-values --bench --threshold=1 --ignore=x --count=2; do
  check_first "unit: $flag" 1 "Error: unknown flag: ${flag%%=*}" "$unit" placed "$flag"
done
# Only the formats this tool writes (the reference also has gobench).
check_first "unit: bad format" 1 'Error: invalid argument "xml" for "-f, --format" flag: must be one of {pretty,json}' \
  "$unit" placed --format=xml
check_first "unit: --help" 0 "Usage:" "$unit" --help
check "unit: -- ends the flags" 1 "1 error occurred during loading: stat -x: no such file or directory" "$unit" -- -x

# opa eval --data conflict data
check "eval: conflicting data" 2 '{
  "errors": [
    {
      "message": "conflict/y.yaml: merge error: conflicting values at data.a, also defined in conflict/x.yaml"
    },
    {
      "message": "conflict/z.yaml: merge error: conflicting values at data.a, also defined in conflict/x.yaml"
    }
  ]
}' "$eval" --data conflict data
# opa eval --data rule/a.rego --data rule/data.yaml data
check "eval: data where a rule is" 2 '{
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
# opa eval --data placed data.x.a
check "eval: data under a folder goes to its path" 0 "$(printf '{\n  "result": [\n    {\n      "expressions": [\n        {\n          "value": 1,\n          "text": "data.x.a",\n          "location": {\n            "row": 1,\n            "col": 1\n          }\n        }\n      ]\n    }\n  ]\n}')" \
  "$eval" --data placed data.x.a
check "eval: --data=PATH and -d=PATH" 0 "$(printf '{\n  "result": [\n    {\n      "expressions": [\n        {\n          "value": 1,\n          "text": "data.x.a",\n          "location": {\n            "row": 1,\n            "col": 1\n          }\n        }\n      ]\n    }\n  ]\n}')" \
  "$eval" --data=placed -d=rule/data.yaml -f json data.x.a
# opa eval -d nosuchdir -d mixed data
check "eval: loading errors in loading order" 2 '{
  "errors": [
    {
      "message": "stat nosuchdir: no such file or directory"
    },
    {
      "message": "unexpected } token",
      "code": "rego_parse_error",
      "location": {
        "file": "mixed/a.rego",
        "row": 3,
        "col": 6
      },
      "details": {
        "line": "p := }",
        "idx": 5
      }
    },
    {
      "message": "unexpected } token: expected rule value term (e.g., p := \u003cVALUE\u003e { ... })",
      "code": "rego_parse_error",
      "location": {
        "file": "mixed/a.rego",
        "row": 3,
        "col": 6
      },
      "details": {
        "line": "p := }",
        "idx": 5
      }
    },
    {
      "message": "mixed/y.yaml: merge error: conflicting values at data.a, also defined in mixed/x.yaml"
    },
    {
      "message": "unexpected eof token",
      "code": "rego_parse_error",
      "location": {
        "file": "mixed/z.rego",
        "row": 4,
        "col": 0
      },
      "details": {
        "line": "q := [1,",
        "idx": 7
      }
    },
    {
      "message": "unexpected eof token: expected rule value term (e.g., q := \u003cVALUE\u003e { ... })",
      "code": "rego_parse_error",
      "location": {
        "file": "mixed/z.rego",
        "row": 4,
        "col": 0
      },
      "details": {
        "line": "q := [1,",
        "idx": 7
      }
    }
  ]
}' "$eval" -d nosuchdir -d mixed data
# opa eval --bogus data; opa eval --help; opa eval; opa eval a b
check_first "eval: unknown flag" 1 "Error: unknown flag: --bogus" "$eval" --bogus data
check_first "eval: --help is no query" 0 "Usage:" "$eval" --help
check_first "eval: no query" 1 "Error: specify query argument" "$eval"
check_first "eval: two queries" 1 "Error: specify at most one query argument" "$eval" data.a data.b

# opa fmt --bogus x.rego
check_first "fmt: unknown flag" 1 "Error: unknown flag: --bogus" "$fmt" --bogus rule/a.rego
check "fmt: --v0-compatible" 0 "$(cat rule/a.rego)" "$fmt" --v0-compatible=false rule/a.rego

# opa test text; opa fmt text/latin1.rego; opa fmt text/bom.rego: text that
# is not UTF-8 is refused, a byte-order mark at the start skipped.
check "unit: text that is not UTF-8" 1 "$(printf '1 error occurred during loading: text/latin1.rego:3: rego_parse_error: illegal utf-8 character\n\t# caf\351\n\t^')" \
  "$unit" text
check "fmt: text that is not UTF-8" 1 "$(printf 'failed to format Rego source file: 1 error occurred: text/latin1.rego:3: rego_parse_error: illegal utf-8 character\n\t# caf\351\n\t^')" \
  "$fmt" text/latin1.rego
check "fmt: byte-order mark" 0 "$(printf 'package t\n\np := 1')" "$fmt" text/bom.rego

# Files named as arguments load whatever their names; a folder's files are
# still chosen by theirs. Made here, in a temporary folder.
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
cd "$tmp" || exit 1
mkdir d
printf 'package t\ntest_fail if { 1 == 2 }\n' > tt.txt
cp tt.txt noext
cp tt.txt d/tt.txt
printf 'package p\nx := 1\n' > pol.txt
echo 'hello' > junk.txt
printf 'package t\ntest_x if { 1e1000000000 * 10 }\n' > big_test.rego
printf '{"x": 1e1000000000}' > big.json
# opa test tt.txt; opa test noext; opa test d
check_first "unit: a module named .txt" 2 "tt.txt:2:" "$unit" tt.txt
check_first "unit: a module without extension" 2 "noext:2:" "$unit" noext
check "unit: a folder's .txt files are not read" 0 "" "$unit" d
# opa eval --data pol.txt data; echo '{"p": 3}' | opa eval --data /dev/stdin data
check "eval: a module named .txt" 0 "$(printf '{\n  "result": [\n    {\n      "expressions": [\n        {\n          "value": {\n            "p": {\n              "x": 1\n            }\n          },\n          "text": "data",\n          "location": {\n            "row": 1,\n            "col": 1\n          }\n        }\n      ]\n    }\n  ]\n}')" \
  "$eval" --data pol.txt data
check "eval: data from a pipe" 0 "$(printf '{\n  "result": [\n    {\n      "expressions": [\n        {\n          "value": {\n            "p": 3\n          },\n          "text": "data",\n          "location": {\n            "row": 1,\n            "col": 1\n          }\n        }\n      ]\n    }\n  ]\n}')" \
  sh -c 'echo "{\"p\": 3}" | "$0" --data /dev/stdin data' "$eval"
# opa eval --data junk.txt data
check "eval: text that is neither a module nor an object" 2 '{
  "errors": [
    {
      "message": "junk.txt: document must be of type object"
    }
  ]
}' "$eval" --data junk.txt data
# opa test --timeout 1s big_test.rego: a number too big is refused, not computed
check "unit: a number too big" 1 "$(printf '1 error occurred during loading: big_test.rego:2: rego_parse_error: number too big\n\ttest_x if { 1e1000000000 * 10 }\n\t            ^')" \
  "$unit" --timeout 1s big_test.rego
# opa eval -i big.json 'input.x + 1' ("unable to process input: invalid number: number too big", exit 2)
check "eval: an input number too big" 2 "big.json: invalid number: number too big" "$eval" -i big.json 'input.x + 1'
# opa eval -i empty.json input; opa eval -i yaml.json 'input.a + input.b': the
# input is JSON, else YAML whatever its name, and an empty one is null.
printf '' > empty.json
printf 'a: 017\nb: .5\n' > yaml.json
check "eval: an empty input is null" 0 "$(printf '{\n  "result": [\n    {\n      "expressions": [\n        {\n          "value": null,\n          "text": "input",\n          "location": {\n            "row": 1,\n            "col": 1\n          }\n        }\n      ]\n    }\n  ]\n}')" \
  "$eval" -i empty.json input
check "eval: an input that is YAML" 0 "$(printf '{\n  "result": [\n    {\n      "expressions": [\n        {\n          "value": 15.5,\n          "text": "input.a + input.b",\n          "location": {\n            "row": 1,\n            "col": 1\n          }\n        }\n      ]\n    }\n  ]\n}')" \
  "$eval" -i yaml.json 'input.a + input.b'
# opa fmt fmtd; opa fmt fmtd/t.txt fmtd/sub: a folder's .rego files, its
# subfolders' in their place; files of other names are left out.
mkdir -p fmtd/sub
printf 'package a\np:=1\n' > fmtd/a.rego
printf 'package s\nq  :=   2\n' > fmtd/sub/s.rego
printf 'package b\nr:=[1,\n2]\n' > fmtd/b.rego
printf 'package t\nx:=1\n' > fmtd/t.txt
check "fmt: a folder" 0 "$(printf 'package a\n\np := 1\npackage b\n\nr := [\n\t1,\n\t2,\n]\npackage s\n\nq := 2')" "$fmt" fmtd
check "fmt: a file of another name" 0 "$(printf 'package s\n\nq := 2')" "$fmt" fmtd/t.txt fmtd/sub

# Long policies and deep documents, generated here (the expected outputs are
# the reference's on the same files, run there) and run on a 1 MiB stack.
# Removed at the end rather than by a trap, which another block may set.
long=$(mktemp -d)
awk 'BEGIN { printf "package t\n\nx := 1"; for (i = 1; i < 30000; i++) printf " + 1"; print "" }' > "$long/sum.rego"
# opa eval --data sum.rego data.t.x
check "eval: a sum of 30,000 terms" 0 "$(printf '{\n  "result": [\n    {\n      "expressions": [\n        {\n          "value": 30000,\n          "text": "data.t.x",\n          "location": {\n            "row": 1,\n            "col": 1\n          }\n        }\n      ]\n    }\n  ]\n}')" \
  sh -c 'ulimit -s 1024 && cd "$1" && "$2" --data sum.rego data.t.x' sh "$long" "$eval"
# opa fmt sum.rego: formatted, its parentheses nest deeper than a parser
# takes; the first two lines and the last of the report, status 2.
got=$(cd "$long" && ulimit -s 1024 && "$fmt" sum.rego 2>&1)
status=$?
want="sum.rego was successfully formatted, but the result is invalid: 2 errors occurred:
formatted:3: rego_parse_error: max parsing recursion depth exceeded
To inspect the formatted Rego, you can turn off this check with --check-result=false."
got=$(printf '%s\n' "$got" | sed -n '1p;2p;$p')
if [ "$status" != 2 ] || [ "$got" != "$want" ]; then
  printf 'FAIL fmt: an invalid result: status %s (want 2)\n--- got\n%s\n--- want\n%s\n' "$status" "$got" "$want"
  fails=$((fails + 1))
fi
# The same with --check-result=false: the formatted text (its checksum).
check "fmt: --check-result=false" 0 "$(awk 'BEGIN { printf "package t\n\nx := "; for (i = 2; i < 30000; i++) printf "("; printf "1 + 1"; for (i = 2; i < 30000; i++) printf ") + 1"; print "" }' | cksum)" \
  sh -c 'ulimit -s 1024 && "$1" --check-result=false "$2" | cksum' sh "$fmt" "$long/sum.rego"
# 9,999 nested arrays as input, written out whole (the reference reads them
# but refuses to write them: "exceeded max depth"): every line is there.
awk 'BEGIN { for (i = 0; i < 9999; i++) printf "["; for (i = 0; i < 9999; i++) printf "]"; print "" }' > "$long/deep.json"
check "eval: the deepest input written out" 0 "0 20012" \
  sh -c 'ulimit -s 1024; "$1" -i "$2" input > "$3/out"; echo "$? $(wc -l < "$3/out")"' sh "$eval" "$long/deep.json" "$long"
# Out of memory is an error (the reference dies here). Sanitizers reserve
# more address space than the limit leaves: not under them.
if [ -z "${ASAN_OPTIONS:-}${TSAN_OPTIONS:-}" ]; then
  check "eval: out of memory" 2 '{
  "errors": [
    {
      "message": "numbers.range: out of memory",
      "code": "eval_internal_error",
      "location": {
        "file": "",
        "row": 1,
        "col": 1
      }
    }
  ]
}' sh -c 'ulimit -v 1000000 && "$1" "numbers.range(1, 1e10)"' sh "$eval"
fi
rm -rf "$long"
[ "$fails" = 0 ]
