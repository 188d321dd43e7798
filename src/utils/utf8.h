// UTF-8 as Go's unicode/utf8 reads and writes it: one home for the
// decoders and encoders of every reader and writer in the tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarqo::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Rune {
  char32_t cp;
  size_t len;
};

// The rune at pos and its length; an invalid, overlong, surrogate or short
// sequence reads as U+FFFD of length 1. pos must be inside s.
Rune DecodeRune(std::string_view s, size_t pos = 0);

// Appends r encoded; surrogates and values beyond U+10FFFF become U+FFFD.
void AppendRune(std::string& out, char32_t r);

size_t RuneCount(std::string_view s);
bool Valid(std::string_view s);
// s with each byte that starts no valid sequence replaced by U+FFFD, one per
// byte, as Go's JSON decoder reads strings ("\xe2\x82" gives two).
std::string ReplaceInvalid(std::string_view s);

// Go's unicode.ToUpper and ToLower (simple case mapping).
char32_t ToUpperRune(char32_t r);
char32_t ToLowerRune(char32_t r);
// Go's unicode.IsLetter and IsDigit (categories L and Nd).
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
// Go's strings.ToUpper and ToLower: every rune mapped, a byte that starts no
// valid sequence written as U+FFFD.
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);

// Go's strings.EqualFold: equal rune by rune under simple Unicode case
// folding ("Straße" and "STRASSE" differ; "K" and the Kelvin sign match).
bool EqualFold(std::string_view a, std::string_view b);

// Go's unicode.IsSpace.
bool IsSpace(char32_t r);
// Go's strings.TrimSpace: white space of Unicode too (a pasted no-break
// space goes as well).
std::string_view TrimSpace(std::string_view s);

}  // namespace tarqo::utf8
