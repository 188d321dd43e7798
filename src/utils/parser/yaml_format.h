// The YAML format. Decoding reads the whole input and splits it into
// documents at every line "---" framed by line breaks ("\r\n" ones when the
// input holds such a separator anywhere, else "\n" ones; a "---" on the first
// line is no separator). One document is converted to JSON and decoded into
// the target; several are each decoded into a generic value and the list of
// them into the target, which must then accept a list. Encoding writes the
// value's JSON form as YAML with sorted keys; with MultiDoc a list becomes
// one document per element, separated by "---" lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "utils/parser/parser.h"

namespace tarqo::parser::yaml {

// The documents of a YAML input, split as described above.
std::vector<std::string_view> SplitDocuments(std::string_view data);

class EncoderSettings {
 public:
  virtual ~EncoderSettings() = default;
  virtual void MultiDoc() = 0;
};

encoder::Option MultiDoc();

class Encoder : public encoder::Encoder, public EncoderSettings {
 public:
  explicit Encoder(tarqo::json::ByteSink& out) : out_(&out) {}
  // Failures read "marshaling error: %w" and "writing error: %w".
  Error Encode(const Value& value) override;
  void MultiDoc() override { multiDoc_ = true; }

 private:
  tarqo::json::ByteSink* out_;
  bool multiDoc_ = false;
};

std::unique_ptr<Encoder> NewEncoder(tarqo::json::ByteSink& out, const encoder::Options& options = {});

// Decoding failures read "unmarshal yaml: %w" (one document) or "unmarshal
// multiple documents: %w"; encoding failures "yaml: encode error: %w".
class Parser : public parser::Parser {
 public:
  using parser::Parser::Decode;
  using parser::Parser::Encode;
  Error Decode(tarqo::json::ByteSource& in, const Target& target, const decoder::Options& options) const override;
  Error Encode(tarqo::json::ByteSink& out, const Value& value, const encoder::Options& options) const override;
};

}  // namespace tarqo::parser::yaml
