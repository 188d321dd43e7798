/*
 * Decodes HCL by way of a JSON-style document: the input is read whole, converted, and handed to
 * the JSON decoding that fills the target. Parser builds a new decoder for each call, and options
 * are applied to it before decoding starts.
 */
#include "utils/parser/hcl2.h"

#include "hcl/document/document.h"
#include "utils/parser/json_format.h"
#include "utils/sprintf.h"

namespace tarqo::parser::hcl2 {

namespace tj = tarqo::json;

decoder::Option SimplifyOpt() {
  return [](decoder::Decoder& d) {
    // A decoder without these settings ignores the option, so one list can serve different
    // formats.
    if (auto* s = dynamic_cast<DecoderSettings*>(&d)) s->Simplify();
  };
}

Error Decoder::Decode(const Target& target) {
  auto text = ReadAll(*in_);
  if (!text.ok()) return Errorf("hcl2: read error: %w", text.error());
  hcl::Options o;
  o.simplify = simplify_;
  auto doc = hcl::ConvertToDocument(*text, /*filename=*/"", o);
  if (!doc.ok()) return Errorf("hcl2: convert to bytes: %w", doc.error());
  // The same options go on to this step, so JSON options such as one refusing unknown fields can
  // act here.
  if (Error e = json::DecodeValue(*doc, target, options_)) return Errorf("hsl2: %w", e);
  return Error();
}

Error Encoder::Encode(const Value&) { return Error::New("not implemented yet"); }

std::unique_ptr<Decoder> NewDecoder(tj::ByteSource& in, const decoder::Options& options) {
  auto d = std::make_unique<Decoder>(in);
  decoder::ApplyOptions(*d, options);
  // ApplyOptions changes this decoder's own settings; the list is also kept because Decode passes
  // it on to the JSON step.
  d->SetOptions(options);
  return d;
}

std::unique_ptr<Encoder> NewEncoder(tj::ByteSink& out, const encoder::Options& options) {
  auto e = std::make_unique<Encoder>(out);
  encoder::ApplyOptions(*e, options);
  return e;
}

Error Parser::Decode(tj::ByteSource& in, const Target& target, const decoder::Options& options) const {
  return NewDecoder(in, options)->Decode(target);
}

Error Parser::Encode(tj::ByteSink& out, const Value& value, const encoder::Options& options) const {
  if (Error e = NewEncoder(out, options)->Encode(value)) return Errorf("hcl: encode error: %w", e);
  return Error();
}

}  // namespace tarqo::parser::hcl2
