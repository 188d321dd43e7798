// Writes expected.json from cases.json by running Go's own text/template on
// every case, so that template_test can compare our engine with it.
//
//	cd platform/template && go run testdata/gen/main.go
//
// Data values are JSON with tags: {"$int": "5"} (Go int), {"$int64": "5"},
// {"$float64": "1.5"}, {"$number": "1.50"} (json.Number), {"$time":
// "2024-01-02T03:04:05Z"} (RFC 3339 with nanoseconds), {"$func": "name"} (a
// stand-in function as a value). Untagged numbers are int64 when they are
// written as integers and float64 otherwise.
package main

import (
	"bytes"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"os"
	"sort"
	"strconv"
	"strings"
	"text/template"
	"time"
)

type tmplText struct {
	Name string `json:"name"`
	Text string `json:"text"`
}

type testCase struct {
	Name   string          `json:"name"`
	Text   *string         `json:"text"`
	Texts  []tmplText      `json:"texts"`
	Delims []string        `json:"delims"`
	Data   json.RawMessage `json:"data"`
	Exec   string          `json:"exec"`
}

type result struct {
	Output string `json:"output,omitempty"`
	Stage  string `json:"stage,omitempty"`
	Error  string `json:"error,omitempty"`
}

// The stand-in functions; template_test defines the same ones.
func funcs() template.FuncMap {
	return template.FuncMap{
		"fail": func() (string, error) { return "", errors.New("boom") },
		"failIf": func(b bool) (string, error) {
			if b {
				return "", errors.New("failed on request")
			}
			return "ok", nil
		},
		"add":    func(a, b int) int { return a + b },
		"add64":  func(a, b int64) int64 { return a + b },
		"upper":  func(s string) string { return strings.ToUpper(s) },
		"join":   func(sep string, parts ...string) string { return strings.Join(parts, sep) },
		"echo":   func(v any) any { return v },
		"kind":   func(v any) string { return describe(v) },
		"half":   func(f float64) float64 { return f / 2 },
		"neg":    func(b bool) bool { return !b },
		"nilval": func() any { return nil },
		"list":   func(args ...any) []any { return append([]any{}, args...) },
		"dict": func(kv ...string) map[string]any {
			m := map[string]any{}
			for i := 0; i+1 < len(kv); i += 2 {
				m[kv[i]] = kv[i+1]
			}
			return m
		},
		"panicky": func() string { panic("oops") },
	}
}

// describe names a value's Go type and prints it, so that tests see what a
// function receives.
func describe(v any) string {
	if v == nil {
		return "<nil>"
	}
	return fmt.Sprintf("%T:%v", v, v)
}

func decode(raw json.RawMessage) (any, error) {
	if len(raw) == 0 {
		return nil, nil
	}
	d := json.NewDecoder(bytes.NewReader(raw))
	d.UseNumber()
	var v any
	if err := d.Decode(&v); err != nil {
		return nil, err
	}
	return convert(v)
}

func convert(v any) (any, error) {
	switch x := v.(type) {
	case json.Number:
		if strings.ContainsAny(string(x), ".eE") {
			return strconv.ParseFloat(string(x), 64)
		}
		return strconv.ParseInt(string(x), 10, 64)
	case []any:
		out := make([]any, len(x))
		for i, e := range x {
			c, err := convert(e)
			if err != nil {
				return nil, err
			}
			out[i] = c
		}
		return out, nil
	case map[string]any:
		if len(x) == 1 {
			for k, e := range x {
				if strings.HasPrefix(k, "$") {
					return tagged(k, e)
				}
			}
		}
		out := make(map[string]any, len(x))
		for k, e := range x {
			c, err := convert(e)
			if err != nil {
				return nil, err
			}
			out[k] = c
		}
		return out, nil
	}
	return v, nil
}

func tagged(tag string, v any) (any, error) {
	s := fmt.Sprint(v)
	switch tag {
	case "$int":
		n, err := strconv.ParseInt(s, 10, 64)
		return int(n), err
	case "$int64":
		return strconv.ParseInt(s, 10, 64)
	case "$float64":
		return strconv.ParseFloat(s, 64)
	case "$number":
		return json.Number(s), nil
	case "$time":
		return time.Parse(time.RFC3339Nano, s)
	case "$func":
		f, ok := funcs()[s]
		if !ok {
			return nil, fmt.Errorf("no function %q", s)
		}
		return f, nil
	}
	return nil, fmt.Errorf("unknown tag %s", tag)
}

func run(c testCase) result {
	data, err := decode(c.Data)
	if err != nil {
		panic(fmt.Sprintf("%s: data: %v", c.Name, err))
	}
	t := template.New("t").Funcs(funcs())
	if len(c.Delims) == 2 {
		t.Delims(c.Delims[0], c.Delims[1])
	}
	texts := c.Texts
	if c.Text != nil {
		texts = append([]tmplText{{Text: *c.Text}}, texts...)
	}
	for _, tx := range texts {
		target := t
		if tx.Name != "" {
			target = t.New(tx.Name)
		}
		if _, err := target.Parse(tx.Text); err != nil {
			return result{Stage: "parse", Error: err.Error()}
		}
	}
	var buf bytes.Buffer
	if c.Exec != "" {
		err = t.ExecuteTemplate(&buf, c.Exec, data)
	} else {
		err = t.Execute(&buf, data)
	}
	if err != nil {
		return result{Stage: "exec", Error: err.Error()}
	}
	return result{Output: buf.String()}
}

// marshal writes JSON without escaping <, > and &, so that the file reads
// as the texts it holds.
func marshal(v any) string {
	var b bytes.Buffer
	e := json.NewEncoder(&b)
	e.SetEscapeHTML(false)
	if err := e.Encode(v); err != nil {
		panic(err)
	}
	return strings.TrimSuffix(b.String(), "\n")
}

func main() {
	in := flag.String("in", "testdata/cases.json", "case table")
	out := flag.String("out", "testdata/expected.json", "expected results")
	flag.Parse()
	raw, err := os.ReadFile(*in)
	if err != nil {
		panic(err)
	}
	var cases []testCase
	if err := json.Unmarshal(raw, &cases); err != nil {
		panic(err)
	}
	results := map[string]result{}
	for _, c := range cases {
		if _, dup := results[c.Name]; dup {
			panic("duplicate case " + c.Name)
		}
		results[c.Name] = run(c)
	}
	names := make([]string, 0, len(results))
	for n := range results {
		names = append(names, n)
	}
	sort.Strings(names)
	var b bytes.Buffer
	b.WriteString("{\n")
	for i, n := range names {
		fmt.Fprintf(&b, "  %s: %s", marshal(n), marshal(results[n]))
		if i < len(names)-1 {
			b.WriteString(",")
		}
		b.WriteString("\n")
	}
	b.WriteString("}\n")
	if err := os.WriteFile(*out, b.Bytes(), 0o644); err != nil {
		panic(err)
	}
}
