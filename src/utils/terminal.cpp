/*
 * Rewrites control characters, invalid UTF-8 and bidirectional controls as visible escapes, and
 * copies other text as it is. EscapeTerminal returns at once what Plain accepts and otherwise
 * walks the text rune by rune; ShownText masks URL passwords before that.
 */
#include "utils/terminal.h"

#include "utils/redact.h"
#include "utils/utf8.h"

namespace tarqo {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, const char* prefix, unsigned char c) {
  out += prefix;
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// True when the text holds nothing to escape (the common case, copied once).
bool Plain(std::string_view text, Layout layout) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Non-ASCII text goes the slow way, since only decoding shows whether it needs escaping.
    if (c >= 0x80 || c == 0x7f) return false;
    if (c < 0x20 && !(layout == Layout::Kept && (c == '\t' || c == '\n'))) return false;
  }
  return true;
}

}  // namespace

std::string EscapeTerminal(std::string_view text, Layout layout) {
  if (Plain(text, layout)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      i++;
      if ((c == '\t' || c == '\n') && layout == Layout::Kept) {
        out += static_cast<char>(c);
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        // Escaped under Layout::Kept too, as a carriage return would let later text overwrite the
        // line.
        out += "\\r";
      } else if (c < 0x20 || c == 0x7f) {
        AppendHex(out, "\\x", c);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    utf8::Rune r = utf8::DecodeRune(text, i);
    // The length of 1 tells a bad byte from a real U+FFFD, which takes three bytes and is copied
    // through.
    if (r.cp == utf8::kRuneError && r.len == 1) {
      AppendHex(out, "\\x", c);
    } else if (r.cp >= 0x80 && r.cp <= 0x9f) {
      AppendHex(out, "\\u00", static_cast<unsigned char>(r.cp));
    } else if (IsBidiControl(r.cp)) {
      // The code point goes out as two bytes: U+202E gives 20 and then 2e.
      AppendHex(out, "\\u", static_cast<unsigned char>(r.cp >> 8));
      AppendHex(out, "", static_cast<unsigned char>(r.cp & 0xff));
    } else {
      out.append(text.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

bool IsBidiControl(char32_t cp) { return (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069); }

std::string ShownText(std::string_view text, Layout layout) {
  // Masking sees the raw text, and whatever it returns is still escaped.
  return EscapeTerminal(MaskURLPasswords(text), layout);
}

}  // namespace tarqo
