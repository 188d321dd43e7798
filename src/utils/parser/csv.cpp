/*
 * Turns delimited text into values and values into delimited text. On the way in, Reader gathers
 * lines from a byte source and splits them into records; Decoder takes the first record as column
 * names, makes each later one an object of guessed cell types, and hands the list to the JSON
 * decoder. On the way out, Encoder goes through JSON too, collects the columns of all rows, and
 * gives header and rows to Writer, which holds its output back until Flush. Options reach a
 * decoder or encoder through its settings interface and must be applied before the first record.
 */
#include "utils/parser/csv.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "json/number.h"
#include "strconv/strconv.h"
#include "utils/ferrors/ferrors.h"
#include "utils/io.h"
#include "utils/parser/json_format.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace tarqo::parser::csv {

namespace tj = tarqo::json;

// Made on first use and never freed, so the reference stays good even for code that runs while the
// process exits. The three below work the same way.
const Error& ErrBareQuote() {
  static const Error* e = new Error(Error::New("bare \" in non-quoted-field"));
  return *e;
}
const Error& ErrQuote() {
  static const Error* e = new Error(Error::New("extraneous or missing \" in quoted-field"));
  return *e;
}
const Error& ErrFieldCount() {
  static const Error* e = new Error(Error::New("wrong number of fields"));
  return *e;
}
const Error& ErrInvalidDelim() {
  static const Error* e = new Error(Error::New("csv: invalid field or comment delimiter"));
  return *e;
}

std::string ParseError::Text() const {
  if (err.SameAs(ErrFieldCount())) return Sprintf("record on line %d: %s", line, err.Message());
  if (startLine != line) {
    return Sprintf("record on line %d; parse error on line %d, column %d: %s", startLine, line, column, err.Message());
  }
  return Sprintf("parse error on line %d, column %d: %s", line, column, err.Message());
}

namespace {

// A delimiter may take several bytes in UTF-8, so reader and writer search for its encoded text
// rather than for one char.
std::string EncodeRune(char32_t r) {
  std::string out;
  utf8::AppendRune(out, r);
  return out;
}

// Decodes the first character of s (U+FFFD with width 1 for a bad byte).
char32_t FirstRune(std::string_view s, size_t* width) {
  if (s.empty()) {
    *width = 0;
    return 0;
  }
  utf8::Rune r = utf8::DecodeRune(s);
  *width = r.len;
  return r.cp;
}

// U+FFFD is refused because FirstRune also returns it for a bad byte, which would then pass for
// the delimiter.
bool ValidDelim(char32_t r) {
  return r != 0 && r != '"' && r != '\r' && r != '\n' && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF) && r != 0xFFFD;
}

// The length of a final "\n" of a line (0 or 1).
size_t LengthNL(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

}  // namespace

// ---- Reader ---------------------------------------------------------------------

class Reader::Impl {
 public:
  // Keeps only a pointer: the source must outlive the reader.
  explicit Impl(tj::ByteSource& in) : in_(&in) {}

  // One line with its final "\n" ("\r\n" made "\n"; a final "\r" before the
  // end of input dropped). ErrEOF only when nothing was left to read.
  Error ReadLine(std::string* line) {
    line->clear();
    for (;;) {
      if (pos_ == buf_.size()) {
        if (eof_) break;
        Error e = Fill();
        // What was gathered of the line stays in *line, and numLine does not count it;
        // Reader::Read still splits that part before it returns this error.
        if (e) return e;
        if (pos_ == buf_.size()) break;
      }
      const size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        line->append(buf_, pos_, nl + 1 - pos_);
        pos_ = nl + 1;
        break;
      }
      // No line end in what is left of the buffer: take it all and refill, so a line may be longer
      // than the buffer.
      line->append(buf_, pos_, std::string::npos);
      pos_ = buf_.size();
    }
    if (line->empty()) return ErrEOF();
    numLine++;
    if (line->back() != '\n' && line->back() == '\r') line->pop_back();
    const size_t n = line->size();
    // Tested on the gathered line, not on the buffer, so a "\r\n" split between two reads is still
    // found.
    if (n >= 2 && (*line)[n - 2] == '\r' && (*line)[n - 1] == '\n') {
      (*line)[n - 2] = '\n';
      line->pop_back();
    }
    return Error();
  }

  int numLine = 0;

 private:
  // Called only when the buffer is used up, since it overwrites it. After a failure buffer and
  // position are both empty, so a later ReadLine asks the source again; a read of zero bytes
  // counts as the end of input.
  Error Fill() {
    buf_.resize(4096);
    pos_ = 0;
    Result<size_t> n = in_->Read(buf_.data(), buf_.size());
    if (!n.ok()) {
      buf_.clear();
      return n.error();
    }
    buf_.resize(*n);
    if (*n == 0) eof_ = true;
    return Error();
  }

  tj::ByteSource* in_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

Reader::Reader(tj::ByteSource& in) : impl_(std::make_unique<Impl>(in)) {}
Reader::~Reader() = default;

// Splits one record, which may span several lines. On a malformed one, *record keeps the fields
// before the fault and the rest of the current line is dropped, so the next call starts on a fresh
// line. ErrEOF comes back only when no record was left.
Error Reader::Read(std::vector<std::string>* record) {
  record->clear();
  // A comment character of 0 means that there are no comments; a comma of 0 is invalid.
  if (comma == comment || !ValidDelim(comma) || (comment != 0 && !ValidDelim(comment))) return ErrInvalidDelim();

  // The first line that is neither a comment nor empty.
  std::string line;
  Error errRead;
  for (;;) {
    errRead = impl_->ReadLine(&line);
    if (errRead) break;
    size_t w;
    // Only lines that could start a record are tested: a line inside a quoted field is kept even
    // when it begins with the comment character.
    if (comment != 0 && FirstRune(line, &w) == comment) continue;
    if (line.size() == LengthNL(line)) continue;
    break;
  }
  // A read that failed in mid-line goes on with the part that came; errRead is returned at the end
  // unless a parse error comes first.
  if (errRead && (Is(errRead, ErrEOF()) || line.empty())) return errRead;

  const std::string commaText = EncodeRune(comma);
  const int recLine = impl_->numLine;
  int posLine = impl_->numLine;
  int col = 1;
  Error err;
  std::string field;
  std::string_view rest = line;
  // The ParseError payload is how Decoder::Decode tells a malformed record from a failing input.
  auto payload = [&](int l, int c, const Error& what) {
    ParseError p{recLine, l, c, what};
    std::string text = p.Text();
    return Error::WithPayload(std::move(text), std::move(p), what);
  };

  // Each pass takes one field off the front of rest. col is the position of rest in the line,
  // counted in bytes from 1: in a,b"c the second field starts at column 3 and its stray quote is
  // reported at column 4.
  for (bool more = true; more;) {
    if (trimLeadingSpace) {
      size_t i = 0;
      while (i < rest.size()) {
        size_t w;
        char32_t r = FirstRune(rest.substr(i), &w);
        if (!utf8::IsSpace(r)) break;
        i += w;
      }
      // Only white space was left, the line end included; that byte is taken back, as it is no
      // column of the record.
      if (i == rest.size()) col -= static_cast<int>(LengthNL(rest));
      rest.remove_prefix(i);
      col += static_cast<int>(i);
    }
    if (rest.empty() || rest[0] != '"') {
      // An unquoted field.
      const size_t i = rest.find(commaText);
      // The last field runs to the end of the line without its "\n". After a trailing delimiter
      // that leaves an empty field, so "a," has two.
      std::string_view f = i != std::string_view::npos ? rest.substr(0, i) : rest.substr(0, rest.size() - LengthNL(rest));
      if (!lazyQuotes) {
        if (size_t j = f.find('"'); j != std::string_view::npos) {
          err = payload(impl_->numLine, col + static_cast<int>(j), ErrBareQuote());
          break;
        }
      }
      record->emplace_back(f);
      if (i == std::string_view::npos) break;
      rest.remove_prefix(i + commaText.size());
      col += static_cast<int>(i + commaText.size());
      continue;
    }
    // A quoted field, possibly over several lines.
    rest.remove_prefix(1);
    col += 1;
    field.clear();
    // Each quote found is judged by what follows it: another quote stands for one quote, a
    // delimiter ends the field, the end of the line ends the record. With "a""b",c the first pass
    // adds a and a quote, the second adds b and meets the comma, giving a"b.
    for (;;) {
      const size_t i = rest.find('"');
      if (i != std::string_view::npos) {
        field.append(rest.substr(0, i));
        rest.remove_prefix(i + 1);
        col += static_cast<int>(i + 1);
        size_t w;
        const char32_t next = FirstRune(rest, &w);
        if (!rest.empty() && next == '"') {
          field.push_back('"');
          rest.remove_prefix(1);
          col += 1;
        } else if (!rest.empty() && next == comma) {
          rest.remove_prefix(commaText.size());
          col += static_cast<int>(commaText.size());
          record->push_back(field);
          break;
        } else if (LengthNL(rest) == rest.size()) {
          record->push_back(field);
          more = false;
          break;
        } else if (lazyQuotes) {
          // A lone quote is kept as text and the field stays open: "a"b" becomes a"b.
          field.push_back('"');
        } else {
          // col is already past the quote, so one less points at the quote itself: column 3 for
          // "a"b.
          err = payload(impl_->numLine, col - 1, ErrQuote());
          more = false;
          break;
        }
      } else if (!rest.empty()) {
        // The field goes on on the next line.
        field.append(rest);
        if (errRead) {
          more = false;
          break;
        }
        col += static_cast<int>(rest.size());
        errRead = impl_->ReadLine(&line);
        // ReadLine has overwritten line, so the view must be set anew; the text before it is
        // already in field.
        rest = line;
        if (!line.empty()) {
          posLine++;
          col = 1;
        }
        // Cleared so that the next pass reports the open quote; an ErrEOF returned here would look
        // like a normal end.
        if (errRead && Is(errRead, ErrEOF())) errRead = Error();
      } else {
        // The input ended inside the quotes.
        if (!lazyQuotes && !errRead) {
          err = payload(posLine, col, ErrQuote());
          more = false;
          break;
        }
        record->push_back(field);
        more = false;
        break;
      }
    }
  }
  if (!err) err = errRead;

  // A positive count is demanded of the record, zero takes the count from this record for those
  // that follow, and a negative one checks nothing. A record of the wrong length is still handed
  // back along with the error.
  if (fieldsPerRecord > 0) {
    if (static_cast<int>(record->size()) != fieldsPerRecord && !err) {
      ParseError p{recLine, recLine, 1, ErrFieldCount()};
      std::string text = p.Text();
      err = Error::WithPayload(std::move(text), std::move(p), ErrFieldCount());
    }
  } else if (fieldsPerRecord == 0) {
    fieldsPerRecord = static_cast<int>(record->size());
  }
  return err;
}

// ---- Writer ---------------------------------------------------------------------

Writer::Writer(tj::ByteSink& out) : out_(&out) {}
Writer::~Writer() = default;

// Output reaches the sink only in pieces of 4096 bytes or more; the rest waits for Flush, which
// the caller must call, as the destructor writes nothing.
Error Writer::Put(std::string_view s) {
  buf_.append(s);
  if (buf_.size() >= 4096) return Flush();
  return Error();
}

Error Writer::Flush() {
  if (buf_.empty()) return Error();
  Error e = out_->Write(buf_);
  // Dropped even when the sink failed, so a second Flush does not send the same bytes again.
  buf_.clear();
  return e;
}

Error Writer::Write(const std::vector<std::string>& record) {
  if (!ValidDelim(comma)) return ErrInvalidDelim();
  const std::string commaText = EncodeRune(comma);
  std::string line;
  for (size_t n = 0; n < record.size(); n++) {
    if (n > 0) line += commaText;
    const std::string& f = record[n];
    // A record of one empty field would be an empty line, which readers skip.
    bool quote = f.empty() && record.size() == 1;
    if (!f.empty()) {
      // Besides fields that would break the line apart, a field of just \. is quoted, since some
      // database loaders take it for the end of the data, and so is one with leading white space,
      // which a trimming reader would lose.
      quote = f == "\\." || f.find_first_of("\"\r\n") != std::string::npos || f.find(commaText) != std::string::npos;
      size_t w;
      if (!quote) quote = utf8::IsSpace(FirstRune(f, &w));
    }
    if (!quote) {
      line += f;
      continue;
    }
    line.push_back('"');
    for (char c : f) {
      if (c == '"') {
        line += "\"\"";
      } else if (c == '\r') {
        // With useCRLF a "\r" is dropped and each "\n" written as "\r\n", so a "\r\n" in the field
        // does not become "\r\r\n".
        if (!useCRLF) line.push_back('\r');
      } else if (c == '\n') {
        line += useCRLF ? "\r\n" : "\n";
      } else {
        line.push_back(c);
      }
    }
    line.push_back('"');
  }
  line += useCRLF ? "\r\n" : "\n";
  return Put(line);
}

// ---- The format -----------------------------------------------------------------

decoder::Option Comma(char32_t c) {
  return [c](decoder::Decoder& d) {
    if (auto* s = dynamic_cast<DecoderSettings*>(&d)) s->Comma(c);
  };
}
decoder::Option Comment(char32_t c) {
  return [c](decoder::Decoder& d) {
    if (auto* s = dynamic_cast<DecoderSettings*>(&d)) s->Comment(c);
  };
}
decoder::Option FieldsPerRecord(int n) {
  return [n](decoder::Decoder& d) {
    if (auto* s = dynamic_cast<DecoderSettings*>(&d)) s->FieldsPerRecord(n);
  };
}
decoder::Option LazyQuotes() {
  return [](decoder::Decoder& d) {
    if (auto* s = dynamic_cast<DecoderSettings*>(&d)) s->LazyQuotes();
  };
}
decoder::Option TrimLeadingSpace() {
  return [](decoder::Decoder& d) {
    if (auto* s = dynamic_cast<DecoderSettings*>(&d)) s->TrimLeadingSpace();
  };
}
encoder::Option SetComma(char32_t c) {
  return [c](encoder::Encoder& e) {
    if (auto* s = dynamic_cast<EncoderSettings*>(&e)) s->SetComma(c);
  };
}
encoder::Option SortColumns(bool on) {
  return [on](encoder::Encoder& e) {
    if (auto* s = dynamic_cast<EncoderSettings*>(&e)) s->SortColumns(on);
  };
}
encoder::Option UseCRLF() {
  return [](encoder::Encoder& e) {
    if (auto* s = dynamic_cast<EncoderSettings*>(&e)) s->UseCRLF();
  };
}

namespace {

// What JSON cannot hold of a cell read as a number.
const char* Unsupported(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return nullptr;
}

// A cell as a number, a boolean or its text. A number without JSON form
// leaves its name in *unsupported (first one only).
tj::Json CellValue(const std::string& cell, std::string* unsupported) {
  // Numbers are tried before booleans, so text that both parsers accept becomes a number, and
  // "007" becomes 7.
  if (auto d = strconv::ParseFloat(cell); d.ok()) {
    if (const char* u = Unsupported(*d)) {
      if (unsupported->empty()) *unsupported = u;
      // The null only fills the place: Decode refuses the whole input once *unsupported is set.
      return tj::Null();
    }
    return tj::Float(*d);
  }
  if (auto b = strconv::ParseBool(cell); b.ok()) return tj::Bool(*b);
  return tj::String(cell);
}

// Go's %v of a value decoded into plain types: numbers as doubles, maps as
// map[k:v ...] with sorted keys, lists as [a b].
void DebugText(const tj::Json& v, std::string& out) {
  switch (v.kind()) {
    case tj::Kind::Null:
    case tj::Kind::Absent: out += "<nil>"; break;
    case tj::Kind::Bool: out += v.BoolValue() ? "true" : "false"; break;
    case tj::Kind::Float: {
      auto d = strconv::ParseFloat(v.Text());
      out += d.ok() ? tj::FormatShortestFloat(*d) : std::string(v.Text());
      break;
    }
    case tj::Kind::String: out += v.Text(); break;
    case tj::Kind::Array: {
      out += '[';
      v.AsArray().ForEach([&](int64_t i, const tj::File& e) {
        if (i > 0) out += ' ';
        DebugText(e.AsJson(), out);
      });
      out += ']';
      break;
    }
    case tj::Kind::Object: {
      out += "map[";
      bool first = true;
      v.AsObject().ForEach([&](std::string_view name, const tj::File& e) {
        if (!first) out += ' ';
        first = false;
        out += name;
        out += ':';
        DebugText(e.AsJson(), out);
      });
      out += ']';
      break;
    }
    default: break;
  }
}

// Null and absent values give an empty cell. Text that itself starts and ends with a double quote
// is read as a quoted literal and loses its quotes; if it is no valid literal, the encoding fails.
Result<std::string> CellText(const tj::Json& v) {
  std::string text;
  switch (v.kind()) {
    case tj::Kind::Absent:
    case tj::Kind::Null: return text;
    case tj::Kind::String: text = std::string(v.Text()); break;
    default: DebugText(v, text);
  }
  if (text.size() >= 1 && text.front() == '"' && text.back() == '"') {
    auto u = strconv::Unquote(text);
    if (!u.ok()) return Errorf("unquoting error: %w", u.error());
    text = std::move(*u);
  }
  return text;
}

}  // namespace

Error Decoder::Decode(const Target& target) {
  std::vector<std::string> header;
  // Input without any record fails here, as the end of input is an error for the header.
  if (Error e = reader_.Read(&header)) return Errorf("read headers: %w", e);
  std::vector<tj::File> rows;
  std::string unsupported;
  std::vector<std::string> record;
  for (;;) {
    Error e = reader_.Read(&record);
    if (e && Is(e, ErrEOF())) break;
    // A malformed record is still a row of the fields read before the fault;
    // a failing input ends the decoding, as reading on would make no progress.
    if (e && !e.Payload<ParseError>()) return Errorf("read record: %w", e);
    std::vector<std::pair<std::string, tj::File>> cells;
    cells.reserve(record.size());
    for (size_t i = 0; i < record.size(); i++) {
      // Cells beyond the header are named by their index from 0: under a,b the row 1,2,3 gives a,
      // b and "2". A row of the wrong length gets this far because its error carries a ParseError
      // too.
      std::string name = i < header.size() ? header[i] : std::to_string(i);
      cells.emplace_back(std::move(name), CellValue(record[i], &unsupported));
    }
    rows.push_back(tj::NewObject(std::move(cells)));
  }
  // Looked at only after all rows are read, so a failing input is reported first.
  if (!unsupported.empty()) {
    return Errorf("conversion error: %w",
                  Errorf("encode failed: %w", Error::New("json: unsupported value: " + unsupported)));
  }
  // No data rows: an absent list, which decodes as null.
  tj::Json list = rows.empty() ? tj::Null() : tj::Json(tj::NewArraySlice(std::move(rows)));
  if (Error e = json::DecodeValue(list, target, options_)) return Errorf("conversion error: %w", e);
  return Error();
}

Error Encoder::Encode(const Value& value) {
  auto v = value.ToJson();
  if (!v.ok()) return Errorf("conversion error: %w", Errorf("encode failed: %w", v.error()));
  // The value as a list of maps of plain values (numbers as doubles).
  auto plain = tj::detail::NumbersToFloat64(*v);
  if (!plain.ok()) return Errorf("conversion error: %w", Errorf("decode failed: %w", plain.error()));
  std::vector<tj::Object> rows;
  // A null value has no rows and no columns; the output is then a single line end.
  if (!plain->IsNull()) {
    if (!plain->IsArray()) {
      return Errorf("conversion error: %w",
                    Errorf("decode failed: %w", Errorf("json: cannot unmarshal %s into Go value of type "
                                                       "[]map[string]interface {}",
                                                       tj::detail::JsonKindText(*plain))));
    }
    Error bad;
    plain->AsArray().ForEach([&](int64_t, const tj::File& e) {
      tj::Json row = e.AsJson();
      if (!row.IsObject() && !row.IsNull() && !bad) {
        bad = Errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                     tj::detail::JsonKindText(row));
      }
      // Null rows are kept, so each still gets its own line. An item of a wrong kind is added as
      // well, but the check below returns before it is used.
      rows.push_back(row.AsObject());
    });
    if (bad) return Errorf("conversion error: %w", Errorf("decode failed: %w", bad));
  }

  // The union of the names in all rows, in the order first met: rows with a,b and then b,c give
  // a,b,c. All rows must be at hand before the header can be written.
  std::vector<std::string> columns;
  std::set<std::string, std::less<>> seen;
  for (const tj::Object& row : rows) {
    row.ForEach([&](std::string_view name, const tj::File&) {
      if (seen.insert(std::string(name)).second) columns.emplace_back(name);
    });
  }
  if (sort_) std::sort(columns.begin(), columns.end());

  Writer w(*out_);
  w.comma = comma_;
  w.useCRLF = useCRLF_;
  if (Error e = w.Write(columns)) return Errorf("writing error: %w", e);
  std::vector<std::string> record(columns.size());
  for (const tj::Object& row : rows) {
    for (size_t i = 0; i < columns.size(); i++) {
      TARQO_ASSIGN_OR_RETURN(record[i], CellText(row ? row.Value(columns[i]) : tj::Json()));
    }
    if (Error e = w.Write(record)) return Errorf("writing error: %w", e);
  }
  // Without this, the last output, up to 4095 bytes, would be lost. The error returns above skip
  // it, so a failed encoding may leave part of the table in the sink.
  if (Error e = w.Flush()) return Errorf("writing error: %w", e);
  return Error();
}

std::unique_ptr<Decoder> NewDecoder(tj::ByteSource& in, const decoder::Options& options) {
  auto d = std::make_unique<Decoder>(in);
  decoder::ApplyOptions(*d, options);
  // Handed over whole as well, because Decode passes its options on to json::DecodeValue.
  d->SetOptions(options);
  return d;
}

std::unique_ptr<Encoder> NewEncoder(tj::ByteSink& out, const encoder::Options& options) {
  auto e = std::make_unique<Encoder>(out);
  encoder::ApplyOptions(*e, options);
  return e;
}

// Each layer puts its own words in front of the cause, as in "csv: decode error: read headers:
// ...".
Error Parser::Decode(tj::ByteSource& in, const Target& target, const decoder::Options& options) const {
  if (Error e = NewDecoder(in, options)->Decode(target)) return Errorf("csv: decode error: %w", e);
  return Error();
}

Error Parser::Encode(tj::ByteSink& out, const Value& value, const encoder::Options& options) const {
  if (Error e = NewEncoder(out, options)->Encode(value)) return Errorf("csv: encode error: %w", e);
  return Error();
}

}  // namespace tarqo::parser::csv
