// Manifest bytes through loading (decoding, pre-rendering, the checks) and,
// for a manifest that loads, through the type's template values, tokens and
// a policy template; every input also goes through the import's Rego check.
// No input may stop the process, and failures are HTTP error values.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/errors.h"
#include "services/systems/configurator/templates/system_type.h"
#include "services/systems/configurator/templates/template_parameters.h"
#include "types/types.h"

namespace {

using namespace tarqo;

void MustBeHttpError(const Error& err) {
  const auto* h = err.Payload<http::HttpError>();
  if (!h || (h->status != 400 && h->status != 415)) std::abort();
}

class OneFile : public templates::FileTreeWalker {
 public:
  explicit OneFile(std::string text) : text_(std::move(text)) {}
  Error Walk(const templates::FileVisitor& visit) override {
    return visit(fs::NewPath("rules/p.rego.template"), [this](const Context&) -> Result<std::string> { return text_; });
  }

 private:
  std::string text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Context ctx = WithTenant(Context(), "acme");

  for (const char* name : {"policies/rules/p.rego", "policies/metadata/labels/p.rego", "typelib/p.rego"}) {
    if (Error err = templates::validateStaticRego(ctx, name, text)) MustBeHttpError(err);
  }

  auto st = templates::loadManifest(ctx, text, nullptr);
  if (!st.ok()) {
    MustBeHttpError(st.error());
    return 0;
  }
  const templates::SystemType& type = **st;
  auto params = type.TemplateParameters(ctx).WithInstanceParameters(ctx, type.Manifest.Parameters.System, "s1", {});
  if (!params.ok()) return 0;
  (void)type.RenderTokens("s1", "systems/s1/");
  (void)type.RenderInstall(ctx, *params);
  (void)type.RenderDatasources(ctx, *params);
  (void)type.Header(ctx, nullptr);
  // The manifest's text as a policy template of the type.
  OneFile walker(text);
  Error err = type.RenderPolicyTree(
      ctx, *params, walker, nullptr, false,
      [](const std::string&, const std::string&, const rego::Module&) { return Error(); }, true);
  if (err) MustBeHttpError(err);
  return 0;
}
