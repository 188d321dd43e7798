// Runs Go's own text/template on the benchmark's template and data, so that
// template_bench can set our figures beside Go's:
//
//	go run bench/template/peer/main.go policy.tmpl data.json output.txt
//
// It prints {"parse_us": ..., "exec_us": ...} and writes the rendered text.
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"os"
	"strconv"
	"strings"
	"testing"
	"text/template"
)

func funcs() template.FuncMap {
	return template.FuncMap{
		"quote": func(v any) string { return strconv.Quote(fmt.Sprint(v)) },
		"upper": strings.ToUpper,
		"join":  func(sep string, parts ...string) string { return strings.Join(parts, sep) },
	}
}

// Numbers written as integers are int64, others float64, as the benchmark reads them.
func convert(v any) any {
	switch x := v.(type) {
	case json.Number:
		if strings.ContainsAny(string(x), ".eE") {
			f, _ := x.Float64()
			return f
		}
		i, _ := x.Int64()
		return i
	case []any:
		for i := range x {
			x[i] = convert(x[i])
		}
	case map[string]any:
		for k := range x {
			x[k] = convert(x[k])
		}
	}
	return v
}

func main() {
	text, err := os.ReadFile(os.Args[1])
	if err != nil {
		panic(err)
	}
	raw, err := os.ReadFile(os.Args[2])
	if err != nil {
		panic(err)
	}
	d := json.NewDecoder(bytes.NewReader(raw))
	d.UseNumber()
	var data any
	if err := d.Decode(&data); err != nil {
		panic(err)
	}
	data = convert(data)
	parse := func() *template.Template {
		t, err := template.New("policy").Funcs(funcs()).Parse(string(text))
		if err != nil {
			panic(err)
		}
		return t
	}
	t := parse()
	var out bytes.Buffer
	if err := t.Execute(&out, data); err != nil {
		panic(err)
	}
	if err := os.WriteFile(os.Args[3], out.Bytes(), 0o644); err != nil {
		panic(err)
	}
	p := testing.Benchmark(func(b *testing.B) {
		for i := 0; i < b.N; i++ {
			parse()
		}
	})
	e := testing.Benchmark(func(b *testing.B) {
		var buf bytes.Buffer
		for i := 0; i < b.N; i++ {
			buf.Reset()
			if err := t.Execute(&buf, data); err != nil {
				panic(err)
			}
		}
	})
	fmt.Printf("{\"parse_us\": %.3f, \"exec_us\": %.3f}\n", float64(p.NsPerOp())/1000, float64(e.NsPerOp())/1000)
}
