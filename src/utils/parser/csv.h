// The CSV format (RFC 4180). Decoding reads a header row and turns every
// further record into an object from column name to cell value; encoding
// writes a header row of the union of the objects' keys and one record per
// object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/parser/parser.h"

namespace tarqo::parser::csv {

// ---- Reader and writer ----------------------------------------------------------

// Errors of the reader: the payload of a malformed record.
struct ParseError {
  int startLine = 0;  // line where the record starts
  int line = 0;       // line where the error occurred
  int column = 0;     // 1-based byte index
  Error err;          // ErrBareQuote(), ErrQuote() or ErrFieldCount()
  std::string Text() const;
};
const Error& ErrBareQuote();    // bare " in non-quoted-field
const Error& ErrQuote();        // extraneous or missing " in quoted-field
const Error& ErrFieldCount();   // wrong number of fields
const Error& ErrInvalidDelim();  // csv: invalid field or comment delimiter

// Reads records: fields separated by the delimiter, quoted fields with ""
// for a quote and line breaks inside, "\r\n" read as "\n", empty lines
// skipped.
class Reader {
 public:
  explicit Reader(tarqo::json::ByteSource& in);
  ~Reader();

  char32_t comma = ',';
  // Lines beginning with it are skipped; 0 for none.
  char32_t comment = 0;
  // Fields every record must have: 0 takes the count of the first record,
  // a negative number allows any.
  int fieldsPerRecord = 0;
  // A quote may stand in an unquoted field, and a lone quote in a quoted one.
  bool lazyQuotes = false;
  // Leading white space of a field is dropped.
  bool trimLeadingSpace = false;

  // The next record. The end of input gives ErrEOF(); a malformed record an
  // error with a ParseError payload, where a wrong field count still fills
  // `record`; a failure of the input is returned as it is.
  Error Read(std::vector<std::string>* record);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes records, quoting fields that need it (a delimiter, a quote, a line
// break, leading white space, the text \.), and a record of one empty field as ""
// so that it is not read back as an empty line, which readers skip.
class Writer {
 public:
  explicit Writer(tarqo::json::ByteSink& out);
  ~Writer();

  char32_t comma = ',';
  bool useCRLF = false;

  Error Write(const std::vector<std::string>& record);
  Error Flush();

 private:
  Error Put(std::string_view s);
  tarqo::json::ByteSink* out_;
  std::string buf_;
};

// ---- The format -----------------------------------------------------------------

class DecoderSettings {
 public:
  virtual ~DecoderSettings() = default;
  virtual void Comma(char32_t c) = 0;
  virtual void Comment(char32_t c) = 0;
  virtual void FieldsPerRecord(int n) = 0;
  virtual void LazyQuotes() = 0;
  virtual void TrimLeadingSpace() = 0;
};

class EncoderSettings {
 public:
  virtual ~EncoderSettings() = default;
  virtual void SetComma(char32_t c) = 0;
  virtual void SortColumns(bool on) = 0;
  virtual void UseCRLF() = 0;
};

// Ready-made options.
decoder::Option Comma(char32_t c);
decoder::Option Comment(char32_t c);
decoder::Option FieldsPerRecord(int n);
decoder::Option LazyQuotes();
decoder::Option TrimLeadingSpace();
encoder::Option SetComma(char32_t c);
encoder::Option SortColumns(bool on);
encoder::Option UseCRLF();

// Fills the target with the list of rows: a cell reads as a number when it
// is one (Go's ParseFloat), else as a boolean ("1", "t", "true", "0", "f",
// ...), else as its text. A record that is not well formed is still a row,
// of the fields read before the fault (a wrong number of fields keeps them
// all, extra fields named by their position from 0); a failing input ends
// decoding with its error ("read record: %w").
class Decoder : public decoder::Decoder, public DecoderSettings {
 public:
  explicit Decoder(tarqo::json::ByteSource& in) : reader_(in) {}
  Error Decode(const Target& target) override;
  void Comma(char32_t c) override { reader_.comma = c; }
  void Comment(char32_t c) override { reader_.comment = c; }
  void FieldsPerRecord(int n) override { reader_.fieldsPerRecord = n; }
  void LazyQuotes() override { reader_.lazyQuotes = true; }
  void TrimLeadingSpace() override { reader_.trimLeadingSpace = true; }
  void SetOptions(decoder::Options o) { options_ = std::move(o); }

 private:
  Reader reader_;
  decoder::Options options_;
};

class Encoder : public encoder::Encoder, public EncoderSettings {
 public:
  explicit Encoder(tarqo::json::ByteSink& out) : out_(&out) {}
  Error Encode(const Value& value) override;
  void SetComma(char32_t c) override { comma_ = c; }
  void SortColumns(bool on) override { sort_ = on; }
  void UseCRLF() override { useCRLF_ = true; }

 private:
  tarqo::json::ByteSink* out_;
  bool sort_ = false;
  char32_t comma_ = ',';
  bool useCRLF_ = false;
};

std::unique_ptr<Decoder> NewDecoder(tarqo::json::ByteSource& in, const decoder::Options& options = {});
std::unique_ptr<Encoder> NewEncoder(tarqo::json::ByteSink& out, const encoder::Options& options = {});

// Failures read "csv: decode error: %w" and "csv: encode error: %w".
class Parser : public parser::Parser {
 public:
  using parser::Parser::Decode;
  using parser::Parser::Encode;
  Error Decode(tarqo::json::ByteSource& in, const Target& target, const decoder::Options& options) const override;
  Error Encode(tarqo::json::ByteSink& out, const Value& value, const encoder::Options& options) const override;
};

}  // namespace tarqo::parser::csv
