// File bytes of a checked repository through the document split and both
// translators' inputs. The first byte picks the file's extension. Besides
// crashes, hangs and leaks it checks that documents cover the file's lines
// in order and that every input a translator gives is a JSON object of the
// expected shape (one or more per document).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rego/value/value_json.h"
#include "services/github-check-worker/kubernetes/kubernetes.h"
#include "services/github-check-worker/terraform/terraform.h"
#include "services/github-check-worker/worker/translator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* kExtensions[] = {".yaml", ".tf", ".json", ".tf.json", ".hcl", ".tfvars"};
  const std::string path = std::string("f") + kExtensions[data[0] % 6];
  std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);

  size_t lines = 1;
  for (char c : content) lines += c == '\n';
  auto docs = tarqo::worker::allDocuments(path, content);
  if (docs.empty() || docs.back().EndLine != static_cast<int>(lines) - 1) std::abort();
  int next = 0;
  for (const auto& d : docs) {
    if (d.StartLine < next || d.EndLine < d.StartLine - 1 || d.Path != path) std::abort();
    next = d.EndLine + 1;
  }

  const tarqo::kubernetes::k8sTranslator k8s;
  const tarqo::terraform::tfTranslator tf;
  for (const auto& d : docs) {
    auto in = k8s.Input(path, d, {});
    if (!in.ok()) continue;
    if (in->empty()) std::abort();
    for (const rego::Value& v : *in) {
      const rego::Term* request = v.Get(rego::Value::String("request"));
      if (!request || !request->value.Get(rego::Value::String("operation"))) std::abort();
      (void)rego::ToJSON(v);
    }
  }
  auto in = tf.Input(path, {path, 0, 0, std::string(content)}, {});
  if (in.ok()) {
    if (in->empty()) std::abort();
    for (const rego::Value& v : *in) (void)rego::ToJSON(v);
  }
  return 0;
}
