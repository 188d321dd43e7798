/*
 * Hands out format parsers by name or by file extension, and supplies the in-memory input and
 * output that the parsers share. A path is reduced to a format name, which New checks against the
 * accepted list and maps to a parser. Marshal and Unmarshal wrap memory in a sink or source and
 * then run the format's own Encode or Decode.
 */
#include "utils/parser/parser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/parser/csv.h"
#include "utils/parser/hcl2.h"
#include "utils/parser/json_format.h"
#include "utils/parser/xml.h"
#include "utils/parser/yaml_format.h"
#include "utils/sprintf.h"

namespace tarqo::parser {

namespace tj = tarqo::json;

namespace decoder {

void ApplyOptions(Decoder& d, const Options& options) {
  for (const Option& o : options) {
    // Calling an empty std::function would throw, so empty options are skipped. When two options
    // change the same setting, the later one wins.
    if (o) o(d);
  }
}

}  // namespace decoder

namespace encoder {

void ApplyOptions(Encoder& e, const Options& options) {
  for (const Option& o : options) {
    if (o) o(e);
  }
}

}  // namespace encoder

Error Parser::Marshal(const Value& value, std::string* out, const encoder::Options& options) const {
  // The output is emptied before encoding starts, so value must not refer to the string that out
  // points to.
  out->clear();
  tj::StringSink sink(out);
  return Encode(sink, value, options);
}

Error Parser::Unmarshal(std::string_view data, const Target& target, const decoder::Options& options) const {
  BytesSource in(data);
  return Decode(in, target, options);
}

Result<size_t> BytesSource::Read(char* buf, size_t n) {
  // A 10-byte input read with n = 4 gives 4, 4, 2 and then 0, which tells the caller that the data
  // is used up.
  const size_t k = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

Result<std::string> ReadAll(tj::ByteSource& in) {
  std::string out;
  char buf[16384];
  for (;;) {
    TARQO_ASSIGN_OR_RETURN(size_t n, in.Read(buf, sizeof buf));
    // Short reads are fine, but a read of zero bytes ends the loop, so a source may return 0 only
    // at its end.
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Result<ParserPtr> New(std::string_view name, const std::vector<std::string>& accepted) {
  // The list is compared with the name as given, before tfstate is mapped to the JSON parser: a
  // list holding just "json" refuses "tfstate".
  if (!accepted.empty() && std::find(accepted.begin(), accepted.end(), name) == accepted.end()) {
    return Errorf("unknown or ignored parser: %s", name);
  }
  // Stateless parsers are shared; the XML parser carries a flag and is made anew.
  static const ParserPtr* csvParser = new ParserPtr(std::make_shared<csv::Parser>());
  // Built once, on the first call that gets here, and never deleted, so no destructor runs for it
  // at exit.
  static const ParserPtr* hclParser = new ParserPtr(std::make_shared<hcl2::Parser>());
  static const ParserPtr* yamlParser = new ParserPtr(std::make_shared<yaml::Parser>());
  static const ParserPtr* jsonParser = new ParserPtr(std::make_shared<json::Parser>());
  if (name == "csv") return *csvParser;
  if (name == "xml") return ParserPtr(std::make_shared<xml::Parser>());
  if (name == "hcl2") return *hclParser;
  if (name == "yaml") return *yamlParser;
  if (name == "json" || name == "tfstate") return *jsonParser;
  return Errorf("unknown parser: %s", name);
}

ParserPtr MustNew(std::string_view name, const std::vector<std::string>& accepted) {
  Result<ParserPtr> p = New(name, accepted);
  if (!p.ok()) {
    std::fprintf(stderr, "panic: %s\n", p.error().Message().c_str());
    std::abort();
  }
  return *p;
}

Result<ParserPtr> NewFromPath(std::string_view path, const std::vector<std::string>& accepted) {
  std::string ext;
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: in "dir.d/Makefile" the dot is at 3 and
  // the slash at 5, so ext stays empty.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    ext = std::string(path.substr(dot + 1));
  }
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The aliases are resolved before New sees the name, so an accepted list must hold "hcl2" or
  // "yaml", not "tf" or "yml".
  if (ext == "tf" || ext == "tfvars" || ext == "hcl") ext = "hcl2";
  if (ext == "yml") ext = "yaml";
  return New(ext, accepted);
}

}  // namespace tarqo::parser
