// Writing JSON text: byte sinks and the escape variants of the system.
//
// Five writers print JSON strings, each with its own escaping:
//   - the document writer (values of this model): a text of plain bytes
//     (0x20..0x7F except '"' and '\\') is written unchanged; any other text is
//     escaped as a whole, <, > and & included (Escape::Document);
//   - the record codec, like Go's standard encoder: <, > and & always escaped
//     (Escape::HTMLSafe);
//   - log lines: nothing escaped for HTML, U+2028 and U+2029 unchanged, the
//     C1 controls and the bidirectional controls (U+202A-U+202E,
//     U+2066-U+2069) as \u escapes (Escape::Log);
//   - documents shown to users: as the record codec, and the C1 and
//     bidirectional controls as \u escapes (Escape::Shown);
//   - `String` of a Patch: document text passed through HTMLEscape.
// All of them write \" \\ \b \f \n \r \t, other control bytes as \u00XX and
// every byte that does not start a valid UTF-8 sequence as \ufffd.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "utils/ferrors/error.h"

namespace tarqo::json {

// A destination of bytes (Go's io.Writer): Write takes all of data or fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Error Write(std::string_view data) = 0;
};

// Appends to a string.
class StringSink : public ByteSink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  Error Write(std::string_view data) override {
    out_->append(data);
    return Error();
  }

 private:
  std::string* out_;
};

enum class Escape : uint8_t { Document, HTMLSafe, Log, Shown };

// Appends s as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view s, Escape mode);
inline std::string Quoted(std::string_view s, Escape mode) {
  std::string out;
  AppendQuoted(out, s, mode);
  return out;
}

// The document writer's string rule: plain text unchanged (between quotes
// when `quoted`), anything else escaped and always quoted.
void writeStringJSON(std::string& out, std::string_view text, bool quoted);
std::string marshalStringJSON(std::string_view text, bool quoted);

// A JSON text with the C1 and bidirectional controls in its strings written
// as \u escapes, as Escape::Shown writes them: the same values, read back,
// that no terminal or viewer acts on. Outside strings valid JSON has no such
// character, so the text is read as bytes.
std::string EscapeInvisibleControls(std::string_view json);

// Go's json.HTMLEscape over a JSON text: <, >, & and U+2028, U+2029 escaped.
void AppendHTMLEscaped(std::string& out, std::string_view jsonText);

// Go's json.Indent over valid JSON text: every element of an object or array
// on a line of its own, starting with prefix and one indent per level; a
// blank after each colon; empty containers stay "{}" and "[]". Leading white
// space is dropped; the text itself is not checked.
std::string Indent(std::string_view json, std::string_view prefix, std::string_view indent);

// Index of the first byte of s that is not plain for the document writer, or s.size().
size_t FirstNonPlain(std::string_view s) noexcept;

namespace detail {

// Output of the writers: text goes straight into the storage of a string
// (grown as needed and trimmed by Finish); with a sink, the text is handed
// over whenever it grows large.
class TextOut {
 public:
  explicit TextOut(std::string* s, ByteSink* sink = nullptr);
  ~TextOut() { Finish(); }
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;

  void Ensure(size_t n) {
    if (static_cast<size_t>(lim_ - p_) < n) Grow(n);
  }
  void Put(char c) {
    Ensure(1);
    *p_++ = c;
  }
  void Put(std::string_view v) {
    Ensure(v.size());
    std::memcpy(p_, v.data(), v.size());
    p_ += v.size();
  }
  // Writes without a capacity check, after Ensure.
  void PutUnchecked(char c) { *p_++ = c; }
  void PutUnchecked(const char* d, size_t n) {
    std::memcpy(p_, d, n);
    p_ += n;
  }

  // With a sink: hands the text over once it is large. False once the sink failed.
  bool Check() {
    if (sink_ && static_cast<size_t>(p_ - s_->data()) >= kFlushAt) return Flush();
    return !err;
  }
  // Hands all text to the sink (no-op without one).
  bool Flush();
  // Trims the string to the text written.
  void Finish();

  int64_t flushed = 0;  // bytes the sink took
  Error err;

  static constexpr size_t kFlushAt = size_t(64) << 10;

 private:
  void Grow(size_t n);
  std::string* s_;
  ByteSink* sink_;
  char* p_;
  char* lim_;
  size_t start_;  // size of the string when this writer began
};

// Writes s as a quoted JSON string.
void PutQuoted(TextOut& out, std::string_view s, Escape mode);
// The document writer's rule (writeStringJSON).
void PutStringJSON(TextOut& out, std::string_view s, bool quoted);

}  // namespace detail

}  // namespace tarqo::json
