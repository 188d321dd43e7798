// Writes platform/rego/value/testdata/json_read_cases.json: how the reference
// Rego engine (opa, v1.22.2) reads JSON data and input files whose bytes are
// not plain: each case's file is given to
//
//	opa eval -f json -d FILE data     ("as": "data")
//	opa eval -f json -i FILE input    ("as": "input")
//
// and the value it prints, or its error message without the leading
// "FILE: ", is recorded beside the file's bytes (hex). Run it with opa on PATH:
//
//	go run scripts/gen-json-read-cases.go > platform/rego/value/testdata/json_read_cases.json
package main

import (
	"encoding/hex"
	"encoding/json"
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
)

type testCase struct {
	Name  string          `json:"name"`
	As    string          `json:"as"`
	Hex   string          `json:"hex"`
	Value json.RawMessage `json:"value,omitempty"`
	Error string          `json:"error,omitempty"`
}

// A string member of an object, its bytes between the quotes.
func member(s string) string { return `{"a":"` + s + `"}` }

var cases = []struct{ name, as, text string }{
	// Bytes that are not UTF-8 inside strings.
	{"latin-1 byte", "data", member("caf\xe9")},
	{"latin-1 byte in input", "input", member("caf\xe9")},
	{"two-byte sequence cut at the end", "data", member("x\xc3")},
	{"three-byte sequence cut at the end", "data", member("x\xe2\x82")},
	{"three-byte sequence cut short", "data", member("x\xe2\x82y")},
	{"four-byte sequence cut at the end", "data", member("x\xf0\x9f\x98")},
	{"overlong two-byte form", "data", member("x\xc0\xafy")},
	{"overlong three-byte form", "data", member("x\xe0\x80\xafy")},
	{"overlong four-byte form", "data", member("x\xf0\x80\x80\xafy")},
	{"high surrogate in UTF-8", "data", member("x\xed\xa0\x80y")},
	{"low surrogate in UTF-8", "data", member("x\xed\xbf\xbfy")},
	{"beyond U+10FFFF", "data", member("x\xf4\x90\x80\x80y")},
	{"lead byte F5", "data", member("x\xf5\x80\x80\x80y")},
	{"bytes FE and FF", "data", member("x\xfe\xffy")},
	{"lone continuation bytes", "data", member("x\x80\xbfy")},
	{"valid sequences kept", "data", member("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbb\xbf")},
	{"invalid byte in a key", "data", "{\"k\xe9\":1}"},
	{"invalid byte beside escapes", "data", member(`v\u00e9` + "\xe9" + `\n`)},
	{"invalid byte in a nested string", "data", "{\"a\":[{\"b\":\"\xff\"}]}"},
	// Escapes of UTF-16 surrogates.
	{"lone high surrogate escape", "data", member(`\ud800`)},
	{"high surrogate then a letter", "data", member(`\ud800\u0041`)},
	{"lone low surrogate escape", "data", member(`\udc00`)},
	{"surrogate pair", "data", member(`\ud83d\ude00`)},
	{"two high surrogates then a low", "data", member(`\ud800\ud800\udc00`)},
	// A byte-order mark: skipped before an input, refused before data.
	{"byte-order mark before data", "data", "\xef\xbb\xbf{\"a\":1}"},
	{"byte-order mark before input", "input", "\xef\xbb\xbf{\"a\":1.50}"},
	{"byte-order mark and an invalid byte before input", "input", "\xef\xbb\xbf" + member("caf\xe9")},
	// Syntax errors, in Go's words.
	{"trailing comma in object", "data", `{"a":1,}`},
	{"trailing comma in array", "data", `{"a":[1,]}`},
	{"missing comma in array", "data", `{"a":[1 2]}`},
	{"missing colon", "data", `{"a" 1}`},
	{"missing comma in object", "data", `{"a":1 "b":2}`},
	{"number key", "data", `{1:2}`},
	{"single quotes", "data", `{'a':1}`},
	{"literal cut short", "data", `{"a":tru}`},
	{"literal misspelt", "data", `{"a":nul}`},
	{"string cut at the end", "data", `{"a":"x`},
	{"unknown escape", "data", member(`\x`)},
	{"bad hex escape", "data", member(`\u12g4`)},
	{"control character in a string", "data", member("\x01")},
	{"leading zero", "data", `{"a":01}`},
	{"nothing after the point", "data", `{"a":1.}`},
	{"exponent after the point", "data", `{"a":1.e5}`},
	{"empty exponent", "data", `{"a":1e}`},
	{"lone minus", "data", `{"a":-}`},
	{"plus sign", "data", `{"a":+1}`},
	{"leading point", "data", `{"a":.5}`},
	{"invalid byte outside strings", "data", "\xc3{\"a\":1}"},
	{"empty file", "data", ""},
	{"text after the value", "data", `{"a":1} x`},
	{"second object after the value", "data", `{"a":1}{"b":2}`},
	// Numbers keep their text.
	{"numbers", "data", `{"a":[1E+2,-0,1e400,0.50,12345678901234567890123]}`},
	{"duplicate keys", "data", `{"a":1,"a":2}`},
}

func main() {
	dir, err := os.MkdirTemp("", "json-read-cases")
	if err != nil {
		panic(err)
	}
	defer os.RemoveAll(dir)
	var out []testCase
	for i, c := range cases {
		file := filepath.Join(dir, fmt.Sprintf("case%d.json", i))
		if err := os.WriteFile(file, []byte(c.text), 0o644); err != nil {
			panic(err)
		}
		args := []string{"eval", "-f", "json", "-d", file, "data"}
		if c.as == "input" {
			args = []string{"eval", "-f", "json", "-i", file, "input"}
		}
		stdout, _ := exec.Command("opa", args...).Output()
		var res struct {
			Result []struct {
				Expressions []struct {
					Value json.RawMessage `json:"value"`
				} `json:"expressions"`
			} `json:"result"`
			Errors []struct {
				Message string `json:"message"`
			} `json:"errors"`
		}
		if err := json.Unmarshal(stdout, &res); err != nil {
			panic(fmt.Sprintf("%s: %v: %s", c.name, err, stdout))
		}
		tc := testCase{Name: c.name, As: c.as, Hex: hex.EncodeToString([]byte(c.text))}
		switch {
		case len(res.Errors) > 0:
			tc.Error = strings.TrimPrefix(res.Errors[0].Message, file+": ")
		case len(res.Result) == 1 && len(res.Result[0].Expressions) == 1:
			tc.Value = res.Result[0].Expressions[0].Value
		default:
			panic(fmt.Sprintf("%s: no result: %s", c.name, stdout))
		}
		out = append(out, tc)
	}
	fmt.Println(`{"source": "opa eval (v1.22.2) on each file: go run scripts/gen-json-read-cases.go",`)
	fmt.Println(` "cases": [`)
	for i, tc := range out {
		var b strings.Builder
		enc := json.NewEncoder(&b)
		enc.SetEscapeHTML(false)
		if err := enc.Encode(tc); err != nil {
			panic(err)
		}
		sep := ","
		if i == len(out)-1 {
			sep = ""
		}
		fmt.Printf("  %s%s\n", strings.TrimSuffix(b.String(), "\n"), sep)
	}
	fmt.Println(" ]}")
}
