/*
 * Turns JSON text into caller values and back, and lets other formats fill their targets through
 * the same codec. A read goes from the source through a document value into the target; a write
 * goes from the value to JSON text, which is adjusted and then sent to the sink in one piece.
 * Options only change settings on a decoder or encoder, so the New functions apply them before
 * handing the object out. Parser and the free functions share this path and differ in their error
 * prefix.
 */
#include "utils/parser/json_format.h"

#include "utils/sprintf.h"

namespace tarqo::parser {

namespace tj = tarqo::json;

namespace json {

namespace {

// Undoes the escapes of <, > and & in the strings of a JSON text.
std::string UnescapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (!inString) {
      if (c == '"') inString = true;
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back(c);
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      continue;
    }
    // Near the end of the text substr returns fewer than six characters, which then match none of
    // the escapes.
    const std::string_view esc = text.substr(i, 6);
    if (esc == "\\u003c") {
      out.push_back('<');
    } else if (esc == "\\u003e") {
      out.push_back('>');
    } else if (esc == "\\u0026") {
      out.push_back('&');
    } else {
      out.append(text.substr(i, 2));
      i++;
      continue;
    }
    // Five here plus the loop's own step skip the six characters of the escape.
    i += 5;
  }
  return out;
}

}  // namespace

decoder::Option UseNumber() {
  return [](decoder::Decoder& d) {
    // The cast goes sideways from the decoder base to the settings interface and gives null for a
    // decoder that lacks it, which makes the option a no-op for other formats.
    if (auto* s = dynamic_cast<DecoderSettings*>(&d)) s->UseNumber();
  };
}

decoder::Option DisallowUnknownFields() {
  return [](decoder::Decoder& d) {
    if (auto* s = dynamic_cast<DecoderSettings*>(&d)) s->DisallowUnknownFields();
  };
}

encoder::Option EscapeHTML(bool on) {
  return [on](encoder::Encoder& e) {
    if (auto* s = dynamic_cast<EncoderSettings*>(&e)) s->SetEscapeHTML(on);
  };
}

encoder::Option Indent(std::string_view prefix, std::string_view indent) {
  // The option may run long after this call returns, so it owns copies of both strings instead of
  // the caller's views.
  return [p = std::string(prefix), i = std::string(indent)](encoder::Encoder& e) {
    if (auto* s = dynamic_cast<EncoderSettings*>(&e)) s->SetIndent(p, i);
  };
}

Error Decoder::Decode(const Target& target) {
  TARQO_ASSIGN_OR_RETURN(tj::Json v, reader_.Decode());
  return target.FromJson(v, options_);
}

Error Encoder::Encode(const Value& value) {
  // A value that cannot be encoded returns here, before anything reaches the sink.
  TARQO_ASSIGN_OR_RETURN(std::string text, value.ToText());
  if (!escapeHTML_) text = UnescapeHTML(text);
  // Either string alone is enough to switch to the multi-line form. The closing newline is added
  // afterwards, so it gets no prefix.
  if (!prefix_.empty() || !indent_.empty()) text = tj::Indent(text, prefix_, indent_);
  text.push_back('\n');
  return out_->Write(text);
}

std::unique_ptr<Decoder> NewDecoder(tj::ByteSource& in, const decoder::Options& options) {
  auto d = std::make_unique<Decoder>(in);
  decoder::ApplyOptions(*d, options);
  return d;
}

std::unique_ptr<Encoder> NewEncoder(tj::ByteSink& out, const encoder::Options& options) {
  auto e = std::make_unique<Encoder>(out);
  encoder::ApplyOptions(*e, options);
  return e;
}

Error Parser::Decode(tj::ByteSource& in, const Target& target, const decoder::Options& options) const {
  if (Error e = NewDecoder(in, options)->Decode(target)) return Errorf("json: decode error: %w", e);
  return Error();
}

Error Parser::Encode(tj::ByteSink& out, const Value& value, const encoder::Options& options) const {
  if (Error e = NewEncoder(out, options)->Encode(value)) return Errorf("json: encode error: %w", e);
  return Error();
}

Error Decode(tj::ByteSource& in, const Target& target, const decoder::Options& options) {
  if (Error e = NewDecoder(in, options)->Decode(target)) return Errorf("decode failed: %w", e);
  return Error();
}

Error Encode(const Value& value, tj::ByteSink& out, const encoder::Options& options) {
  if (Error e = NewEncoder(out, options)->Encode(value)) return Errorf("encode failed: %w", e);
  return Error();
}

Result<std::string> Marshal(const Value& value, const encoder::Options& options) {
  std::string out;
  tj::StringSink sink(&out);
  // A failure drops the partial text in out and returns just the error.
  TARQO_RETURN_IF_ERROR(Encode(value, sink, options));
  return out;
}

Error Unmarshal(std::string_view data, const Target& target, const decoder::Options& options) {
  BytesSource in(data);
  return Decode(in, target, options);
}

Error FillTarget(const tj::Json& value, const Target& target, const decoder::Options& options) {
  // The decoder only lends its settings here: nothing is read from it.
  BytesSource none({});
  Decoder d(none);
  decoder::ApplyOptions(d, options);
  // An unset document value is passed on as JSON null, so the codec has a real value to decode.
  return target.FromJson(value ? value : tj::Null(), d.Options());
}

Error DecodeValue(const tj::Json& value, const Target& target, const decoder::Options& options) {
  if (Error e = FillTarget(value, target, options)) return Errorf("decode failed: %w", e);
  return Error();
}

Error MarshalUnmarshal(const Value& value, const Target& target, const decoder::Options& options) {
  // The document form is handed over directly, with no JSON text in between. If it cannot be
  // built, the target is not touched.
  auto v = value.ToJson();
  if (!v.ok()) return Errorf("encode failed: %w", v.error());
  return DecodeValue(*v, target, options);
}

}  // namespace json

}  // namespace tarqo::parser
