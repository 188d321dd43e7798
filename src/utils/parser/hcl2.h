// The HCL2 format (Terraform's .tf, .tfvars, .hcl): decoding only. The text
// is converted to JSON by the HCL2 converter of platform/hcl (blocks become
// nested objects, attributes members) and that JSON is decoded into the
// target.
#pragma once

#include <memory>

#include "utils/parser/parser.h"

namespace tarqo::parser::hcl2 {

class DecoderSettings {
 public:
  virtual ~DecoderSettings() = default;
  // Evaluate the expressions that need no variables and no functions.
  virtual void Simplify() = 0;
};

// The decoder option that switches simplification on (and does nothing for
// other formats).
decoder::Option SimplifyOpt();

class Decoder : public decoder::Decoder, public DecoderSettings {
 public:
  explicit Decoder(tarqo::json::ByteSource& in) : in_(&in) {}
  // Failures read "hcl2: read error: %w", "hcl2: convert to bytes: %w" and
  // "hsl2: %w" (decoding the JSON into the target).
  Error Decode(const Target& target) override;
  void Simplify() override { simplify_ = true; }
  void SetOptions(decoder::Options o) { options_ = std::move(o); }

 private:
  tarqo::json::ByteSource* in_;
  decoder::Options options_;
  bool simplify_ = false;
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

// Decoding failures come back as the decoder gives them; encoding fails
// with "hcl: encode error: %w".
class Parser : public parser::Parser {
 public:
  using parser::Parser::Decode;
  using parser::Parser::Encode;
  Error Decode(tarqo::json::ByteSource& in, const Target& target, const decoder::Options& options) const override;
  Error Encode(tarqo::json::ByteSink& out, const Value& value, const encoder::Options& options) const override;
};

}  // namespace tarqo::parser::hcl2
