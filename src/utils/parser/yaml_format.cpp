/*
 * Turns YAML text into JSON values and back, leaving the filling of targets to the JSON format.
 * Decode reads all input and splits it; a single document goes straight to the target, while
 * several are decoded one by one, gathered in an array and decoded again as a whole. Each stage
 * wraps the error of the one below, so a message names the path it took.
 */
#include "utils/parser/yaml_format.h"

#include "utils/parser/json_format.h"
#include "utils/sprintf.h"
#include "yaml/yaml.h"

namespace tarqo::parser::yaml {

namespace tj = tarqo::json;

// The parts are views into data, which must outlive them. There is at least one part: empty input
// gives one empty document.
std::vector<std::string_view> SplitDocuments(std::string_view data) {
  const std::string_view sep = data.find("\r\n---\r\n") != std::string_view::npos ? "\r\n---\r\n" : "\n---\n";
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t i = data.find(sep);
    if (i == std::string_view::npos) break;
    parts.push_back(data.substr(0, i));
    // The line break after "---" is consumed too, so it cannot open the next separator:
    // "a\n---\n---\nb" gives "a" and "---\nb".
    data.remove_prefix(i + sep.size());
  }
  parts.push_back(data);
  return parts;
}

namespace {

// A YAML document as JSON, with the messages of the usual converter.
Result<tj::Json> ToJson(std::string_view doc) {
  // The leading :: is required: inside this namespace, yaml:: alone would name
  // tarqo::parser::yaml.
  auto v = ::yaml::Parse(doc);
  if (!v.ok()) return Errorf("error converting YAML to JSON: %w", v.error());
  return v;
}

Error DecodeOne(std::string_view doc, const Target& target, const decoder::Options& options) {
  TARQO_ASSIGN_OR_RETURN(tj::Json v, ToJson(doc));
  if (Error e = json::FillTarget(v, target, options)) {
    return Errorf("error unmarshaling JSON: while decoding JSON: %w", e);
  }
  return Error();
}

Error DecodeMany(const std::vector<std::string_view>& docs, const Target& target, const decoder::Options& options) {
  std::vector<tj::File> values;
  values.reserve(docs.size());
  for (std::string_view doc : docs) {
    tj::Json generic;
    if (Error e = DecodeOne(doc, &generic, options)) return Errorf("unmarshal subdocument yaml: %w", e);
    // A value left unset goes in as null, so the list keeps one element per document.
    values.push_back(generic ? generic : tj::Null());
  }
  const tj::Json list = tj::NewArraySlice(std::move(values));
  // The options apply here a second time, since numbers kept as text must survive this pass as
  // well.
  if (Error e = json::MarshalUnmarshal(list, target, options)) return Errorf("yaml subdocuments: %w", e);
  return Error();
}

}  // namespace

encoder::Option MultiDoc() {
  return [](encoder::Encoder& e) {
    if (auto* s = dynamic_cast<EncoderSettings*>(&e)) s->MultiDoc();
  };
}

Error Encoder::Encode(const Value& value) {
  auto v = value.ToJson();
  if (!v.ok()) return Errorf("marshaling error: %w", v.error());
  if (multiDoc_ && value.IsList() && v->IsArray()) {
    const tj::Array items = v->AsArray();
    for (int64_t i = 0; i < items.Len(); i++) {
      // The separator goes before each document but the first, so none trails the output and an
      // empty list writes nothing.
      std::string text = i > 0 ? "---\n" : "";
      text += ::yaml::Marshal(items.Value(i));
      if (Error e = out_->Write(text)) return Errorf("writing error: %w", e);
    }
    return Error();
  }
  if (Error e = out_->Write(::yaml::Marshal(*v))) return Errorf("writing error: %w", e);
  return Error();
}

std::unique_ptr<Encoder> NewEncoder(tj::ByteSink& out, const encoder::Options& options) {
  auto e = std::make_unique<Encoder>(out);
  encoder::ApplyOptions(*e, options);
  return e;
}

Error Parser::Decode(tj::ByteSource& in, const Target& target, const decoder::Options& options) const {
  auto data = ReadAll(in);
  if (!data.ok()) return Errorf("yaml: read error: %w", data.error());
  const std::vector<std::string_view> docs = SplitDocuments(*data);
  if (docs.size() == 1) {
    if (Error e = DecodeOne(docs[0], target, options)) return Errorf("unmarshal yaml: %w", e);
    return Error();
  }
  if (Error e = DecodeMany(docs, target, options)) return Errorf("unmarshal multiple documents: %w", e);
  return Error();
}

Error Parser::Encode(tj::ByteSink& out, const Value& value, const encoder::Options& options) const {
  if (Error e = NewEncoder(out, options)->Encode(value)) return Errorf("yaml: encode error: %w", e);
  return Error();
}

}  // namespace tarqo::parser::yaml
