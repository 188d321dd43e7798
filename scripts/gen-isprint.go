// Prints the ranges of runes that strconv.IsPrint accepts, for src/utils/isprint.cpp:
//   go run scripts/gen-isprint.go
// (wrap the lines into the table by hand or with a one-line script).
package main

import (
	"fmt"
	"strconv"
	"unicode"
)

func main() {
	var ranges [][2]rune
	in := false
	var lo rune
	for r := rune(0); r <= unicode.MaxRune+1; r++ {
		p := r <= unicode.MaxRune && strconv.IsPrint(r)
		if p && !in {
			lo = r
			in = true
		} else if !p && in {
			ranges = append(ranges, [2]rune{lo, r - 1})
			in = false
		}
	}
	fmt.Printf("// %d ranges, Unicode %s\n", len(ranges), unicode.Version)
	for i, rg := range ranges {
		fmt.Printf("{0x%X, 0x%X},", rg[0], rg[1])
		if i%6 == 5 {
			fmt.Println()
		} else {
			fmt.Print(" ")
		}
	}
	fmt.Println()
}
