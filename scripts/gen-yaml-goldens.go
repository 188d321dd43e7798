// Writes platform/yaml/testdata/writer_golden.json: for every value of
// writer_cases.json the YAML that the reference YAML 1.1 emitter (Go's
// gopkg.in/yaml.v2, v2.4.0) writes for it, with numbers typed as YAML reads
// them ("yaml") and as doubles ("double"). Run it in a scratch module:
//
//	go mod init gen && go get gopkg.in/yaml.v2@v2.4.0
//	go run gen-yaml-goldens.go .../writer_cases.json > .../writer_golden.json
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"os"
	"strconv"

	"gopkg.in/yaml.v2"
)

type golden struct {
	In     json.RawMessage `json:"in"`
	Yaml   *string         `json:"yaml"`
	Double *string         `json:"double"`
}

func retype(v interface{}) interface{} {
	switch x := v.(type) {
	case json.Number:
		if i, err := strconv.ParseInt(string(x), 10, 64); err == nil {
			return i
		}
		if u, err := strconv.ParseUint(string(x), 10, 64); err == nil {
			return u
		}
		if f, err := strconv.ParseFloat(string(x), 64); err == nil {
			return f
		}
		return string(x)
	case []interface{}:
		for i := range x {
			x[i] = retype(x[i])
		}
	case map[string]interface{}:
		for k := range x {
			x[k] = retype(x[k])
		}
	}
	return v
}

// Map keys come to the sorter in random order: an order that is not the same
// on every run is no golden.
func stable(v interface{}, first string) bool {
	for i := 0; i < 30; i++ {
		if y, _ := yaml.Marshal(v); string(y) != first {
			fmt.Fprintln(os.Stderr, "unstable order, dropped")
			return false
		}
	}
	return true
}

func main() {
	data, _ := os.ReadFile(os.Args[1])
	var cases []json.RawMessage
	if err := json.Unmarshal(data, &cases); err != nil {
		panic(err)
	}
	var out []golden
	for _, c := range cases {
		g := golden{In: c}
		// Numbers typed as YAML reads them (what converting JSON text to YAML
		// does), texts taken as they are.
		dec := json.NewDecoder(bytes.NewReader(c))
		dec.UseNumber()
		var nv interface{}
		if err := dec.Decode(&nv); err == nil {
			if y, err := yaml.Marshal(retype(nv)); err == nil && stable(retype(nv), string(y)) {
				s := string(y)
				g.Yaml = &s
			}
		}
		var v interface{}
		if err := json.Unmarshal(c, &v); err == nil {
			if y, err := yaml.Marshal(v); err == nil && stable(v, string(y)) {
				s := string(y)
				g.Double = &s
			}
		}
		out = append(out, g)
	}
	var buf bytes.Buffer
	enc := json.NewEncoder(&buf)
	enc.SetEscapeHTML(false)
	enc.SetIndent("", " ")
	enc.Encode(out)
	os.Stdout.Write(buf.Bytes())
}
