// Writes platform/yaml/testdata/reader_golden.json: for every YAML text of
// reader_cases.json the JSON that Go's sigs.k8s.io/yaml (v1.3.0, on
// gopkg.in/yaml.v2) converts its first document to, or its error. Run it in
// a scratch module:
//
//	go mod init gen && go get sigs.k8s.io/yaml@v1.3.0
//	go run gen-yaml-reader-goldens.go .../reader_cases.json > .../reader_golden.json
package main

import (
	"bytes"
	"encoding/json"
	"os"

	"sigs.k8s.io/yaml"
)

type golden struct {
	In   string          `json:"in"`
	JSON json.RawMessage `json:"json,omitempty"`
	Err  string          `json:"error,omitempty"`
}

func main() {
	data, _ := os.ReadFile(os.Args[1])
	var cases []string
	if err := json.Unmarshal(data, &cases); err != nil {
		panic(err)
	}
	var out []golden
	for _, c := range cases {
		g := golden{In: c}
		if j, err := yaml.YAMLToJSON([]byte(c)); err == nil {
			g.JSON = j
		} else {
			g.Err = err.Error()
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
