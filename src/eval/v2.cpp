// The versioned policy store's side of evaluation: the dynamic sandbox of a
// path's roots, the store choice of NewEvaluator and the versioned loader.
// The store's tree view is not part of this build yet: evaluators read the
// legacy store, and a tree view given by a caller is refused.
#include "eval/internal.h"

namespace tarqo::eval {

Result<SandboxPtr> dynamicSandboxOf(const Context&, std::string_view, policies::PolicyTreeView&) {
  return Error::New("versioned policy store unavailable");
}

Result<Evaluator> NewEvaluator(const Context& ctx, std::string_view path, std::shared_ptr<ns::Namespace> ns,
                               const std::vector<OmitFunc>& omit) {
  TARQO_ASSIGN_OR_RETURN(Evaluator ev, NewEvaluatorV2(ctx, path, std::move(ns), nullptr));
  return ev.WithOmitNames(omit);
}

struct v2PolicyLoader::impl {};
v2PolicyLoader::v2PolicyLoader(Evaluator) {}
v2PolicyLoader::~v2PolicyLoader() = default;
Result<v2LoadResult> v2PolicyLoader::Load(const Context&, const std::set<std::string>&,
                                          const std::map<std::string, rego::Module>&, DataMap&, const OmitFunc&, int) {
  return v2LoadResult{};
}
std::map<std::string, std::string> v2PolicyLoader::Roots() { return {}; }

}  // namespace tarqo::eval
