// The JSON format, and the JSON package operations every other format uses
// to fill its target.
#pragma once

#include <string>
#include <string_view>

#include "utils/parser/parser.h"

namespace tarqo::parser::json {

// Settings of the JSON decoder (options ask for this interface).
class DecoderSettings {
 public:
  virtual ~DecoderSettings() = default;
  // An object key that names no field of the record fails the decoding
  // ("json: unknown field \"x\"").
  virtual void DisallowUnknownFields() = 0;
  // Numbers landing in untyped slots keep their text instead of becoming
  // 64-bit floating-point values.
  virtual void UseNumber() = 0;
};

// Settings of the JSON encoder.
class EncoderSettings {
 public:
  virtual ~EncoderSettings() = default;
  // Whether <, > and & are escaped in strings (they are by default).
  virtual void SetEscapeHTML(bool on) = 0;
  // Indents nested elements: each on its own line, starting with prefix and
  // one indent per level.
  virtual void SetIndent(std::string_view prefix, std::string_view indent) = 0;
};

// Ready-made options.
decoder::Option UseNumber();
decoder::Option DisallowUnknownFields();
encoder::Option EscapeHTML(bool on);
encoder::Option Indent(std::string_view prefix, std::string_view indent);

// The decoder: reads one JSON value per Decode and does not look at what
// follows it.
class Decoder : public decoder::Decoder, public DecoderSettings {
 public:
  explicit Decoder(tarqo::json::ByteSource& in) : reader_(&in) {}
  Error Decode(const Target& target) override;
  void DisallowUnknownFields() override { options_.disallowUnknownFields = true; }
  void UseNumber() override { options_.useNumber = true; }
  const tarqo::json::DecodeOptions& Options() const { return options_; }

 private:
  tarqo::json::Decoder reader_;
  tarqo::json::DecodeOptions options_;
};

// The encoder: writes each value followed by a newline.
class Encoder : public encoder::Encoder, public EncoderSettings {
 public:
  explicit Encoder(tarqo::json::ByteSink& out) : out_(&out) {}
  Error Encode(const Value& value) override;
  void SetEscapeHTML(bool on) override { escapeHTML_ = on; }
  void SetIndent(std::string_view prefix, std::string_view indent) override {
    prefix_ = prefix;
    indent_ = indent;
  }

 private:
  tarqo::json::ByteSink* out_;
  bool escapeHTML_ = true;
  std::string prefix_, indent_;
};

std::unique_ptr<Decoder> NewDecoder(tarqo::json::ByteSource& in, const decoder::Options& options = {});
std::unique_ptr<Encoder> NewEncoder(tarqo::json::ByteSink& out, const encoder::Options& options = {});

// The JSON parser ("json" and "tfstate"): failures read "json: decode
// error: %w" and "json: encode error: %w".
class Parser : public parser::Parser {
 public:
  using parser::Parser::Decode;
  using parser::Parser::Encode;
  Error Decode(tarqo::json::ByteSource& in, const Target& target, const decoder::Options& options) const override;
  Error Encode(tarqo::json::ByteSink& out, const Value& value, const encoder::Options& options) const override;
};

// Package operations; failures read "decode failed: %w" and "encode failed: %w".
Error Decode(tarqo::json::ByteSource& in, const Target& target, const decoder::Options& options = {});
Error Encode(const Value& value, tarqo::json::ByteSink& out, const encoder::Options& options = {});
Result<std::string> Marshal(const Value& value, const encoder::Options& options = {});
Error Unmarshal(std::string_view data, const Target& target, const decoder::Options& options = {});
// Encodes the value without options and decodes the result into the target
// with the options.
Error MarshalUnmarshal(const Value& value, const Target& target, const decoder::Options& options = {});

// The same for a document value built by a decoder: decodes it into the
// target with the JSON decoder settings that the options give (failures
// read "decode failed: %w").
Error DecodeValue(const tarqo::json::Json& value, const Target& target, const decoder::Options& options);
// DecodeValue with the decoder's error as it is.
Error FillTarget(const tarqo::json::Json& value, const Target& target, const decoder::Options& options);

}  // namespace tarqo::parser::json
