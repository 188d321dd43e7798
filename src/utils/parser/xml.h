// The XML format: decoding only. The document becomes a map with one entry
// named by the root element:
//   - an element with neither attributes nor children gives its text,
//     trimmed of surrounding white space;
//   - an element with attributes or children gives a map: each attribute
//     under the attribute prefix ("@") and its name, each child under its
//     name (children of one name repeated become a list, in order), and its
//     text, when not empty after trimming, under the text key ("#text").
// Names keep their namespace prefix as written ("ns:item"). Every value is a
// text. Document type declarations (and with them entity definitions and
// external entities) are refused, and nesting is bounded.
#pragma once

#include <memory>
#include <string>

#include "utils/parser/parser.h"

namespace tarqo::parser::xml {

// The deepest element nesting accepted.
inline constexpr int kMaxDepth = 1000;

// Converts a whole XML document into a document value; failures read
// "xml: decode error: %w".
Result<tarqo::json::Json> ToMap(std::string_view text, std::string_view attrPrefix = "@",
                                std::string_view textKey = "#text");

class DecoderSettings {
 public:
  virtual ~DecoderSettings() = default;
  virtual void AttrPrefix(std::string_view prefix) = 0;
  virtual void TextPrefix(std::string_view key) = 0;
};

decoder::Option AttrPrefix(std::string_view prefix);
decoder::Option TextPrefix(std::string_view key);

class Decoder : public decoder::Decoder, public DecoderSettings {
 public:
  explicit Decoder(tarqo::json::ByteSource& in) : in_(&in) {}
  Error Decode(const Target& target) override;
  void AttrPrefix(std::string_view prefix) override { attrPrefix_ = prefix; }
  void TextPrefix(std::string_view key) override { textPrefix_ = key; }
  void SetOptions(decoder::Options o) { options_ = std::move(o); }

 private:
  tarqo::json::ByteSource* in_;
  decoder::Options options_;
  std::string attrPrefix_ = "@";
  std::string textPrefix_ = "#text";
};

// Encoding is not supported: it fails with "not implemented yet".
class Encoder : public encoder::Encoder {
 public:
  explicit Encoder(tarqo::json::ByteSink& out) : out_(&out) {}
  Error Encode(const Value& value) override;

 private:
  [[maybe_unused]] tarqo::json::ByteSink* out_;
};

std::unique_ptr<Decoder> NewDecoder(tarqo::json::ByteSource& in, const decoder::Options& options = {});
std::unique_ptr<Encoder> NewEncoder(tarqo::json::ByteSink& out, const encoder::Options& options = {});

// Failures read "xml: decode error: %w" and "xml: encode error: %w".
class Parser : public parser::Parser {
 public:
  using parser::Parser::Decode;
  using parser::Parser::Encode;
  Error Decode(tarqo::json::ByteSource& in, const Target& target, const decoder::Options& options) const override;
  Error Encode(tarqo::json::ByteSink& out, const Value& value, const encoder::Options& options) const override;

  // Sets a flag that no decoding reads: every XML value is a text.
  void UseNumber() { useNumber_ = true; }
  bool UsesNumber() const { return useNumber_; }

 private:
  bool useNumber_ = false;
};

}  // namespace tarqo::parser::xml
