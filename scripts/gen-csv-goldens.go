// Writes src/utils/parser/testdata/csv_reader_golden.json: what Go's
// encoding/csv reader gives for each input of the table below, record by
// record (the record and the error text), until the end of input.
//
//	go run scripts/gen-csv-goldens.go > src/utils/parser/testdata/csv_reader_golden.json
package main

import (
	"encoding/csv"
	"encoding/json"
	"errors"
	"io"
	"os"
	"strings"
)

type options struct {
	Comma            string `json:"comma,omitempty"`
	Comment          string `json:"comment,omitempty"`
	FieldsPerRecord  int    `json:"fields,omitempty"`
	LazyQuotes       bool   `json:"lazy,omitempty"`
	TrimLeadingSpace bool   `json:"trim,omitempty"`
}

type step struct {
	Record []string `json:"record"`
	Err    string   `json:"error,omitempty"`
}

type golden struct {
	In    string  `json:"in"`
	Opts  options `json:"opts"`
	Steps []step  `json:"steps"`
}

func main() {
	type c struct {
		in string
		o  options
	}
	cases := []c{
		{"a,b,c\n1,2,3\n", options{}},
		{"a,b\n1,x,true\n", options{}},
		{"a,b\n1\n", options{}},
		{"a,b\n\n\n1,2\n", options{}},
		{"a,b\r\n1,2\r\n", options{}},
		{"a,b\n1,2", options{}},
		{"a,b\n1,2\r", options{}},
		{"a,\"b\"\n\"x,y\",\"he said \"\"hi\"\"\"\n", options{}},
		{"a\n\"multi\nline\"\n", options{}},
		{"a\n\"multi\r\nline\"\n", options{}},
		{"a,b\nx\"y,z\n", options{}},
		{"a,b\nx\"y,z\n", options{LazyQuotes: true}},
		{"a,b\n\"x\"y\",z\n", options{}},
		{"a,b\n\"x\"y\",z\n", options{LazyQuotes: true}},
		{"a,b\n\"unterminated\n", options{}},
		{"a,b\n\"unterminated\n", options{LazyQuotes: true}},
		{"a,b\n\"x\" ,y\n", options{}},
		{"a;b\n1;2\n", options{Comma: ";"}},
		{"a\tb\n1\t2\n", options{Comma: "\t"}},
		{"a€b\n1€2\n", options{Comma: "€"}},
		{"# note\na,b\n# more\n1,2\n", options{Comment: "#"}},
		{"a, b\n 1,  \"2\"\n", options{TrimLeadingSpace: true}},
		{"a, b\n 1,  \"2\"\n", options{}},
		{"a,b\n1,2,3\n4\n", options{FieldsPerRecord: -1}},
		{"a,b\n1,2,3\n4,5\n", options{FieldsPerRecord: 2}},
		{"a,b\n1,2\n", options{Comma: "\""}},
		{"a,b\n1,2\n", options{Comma: ",", Comment: ","}},
		{"", options{}},
		{"\n\n", options{}},
		{"a,b\n,\n", options{}},
		{"a\n\"\"\n", options{}},
		{"a,b\n\"x\n\n\"y\n", options{}},
		{"a,b\n1,\"x\ny\" z\n", options{}},
		{"   \n", options{TrimLeadingSpace: true}},
		{"a,b\n\"quoted\"\"\n", options{}},
		{"a\n\"x\"\r\n", options{}},
	}
	var out []golden
	for _, cs := range cases {
		r := csv.NewReader(strings.NewReader(cs.in))
		if cs.o.Comma != "" {
			r.Comma = []rune(cs.o.Comma)[0]
		}
		if cs.o.Comment != "" {
			r.Comment = []rune(cs.o.Comment)[0]
		}
		r.FieldsPerRecord = cs.o.FieldsPerRecord
		r.LazyQuotes = cs.o.LazyQuotes
		r.TrimLeadingSpace = cs.o.TrimLeadingSpace
		g := golden{In: cs.in, Opts: cs.o}
		for i := 0; i < 20; i++ {
			rec, err := r.Read()
			s := step{Record: rec}
			if err != nil {
				s.Err = err.Error()
			}
			g.Steps = append(g.Steps, s)
			if errors.Is(err, io.EOF) || (err != nil && rec == nil) {
				break
			}
		}
		out = append(out, g)
	}
	enc := json.NewEncoder(os.Stdout)
	enc.SetEscapeHTML(false)
	enc.SetIndent("", " ")
	enc.Encode(out)
}
