// The template set: names, functions, delimiters and limits shared by the
// templates that Parse, {{define}} and {{block}} add to it.
#include "template/template.h"

#include "template/internal.h"
#include "utils/sprintf.h"

namespace tmpl {

// Starts a separate set, while the method of the same name below makes another handle on this
// one's set. Neither adds a tree, so Lookup doesn't find the name until a parse stores it.
Template New(std::string name) { return Template(std::make_shared<Common>(), std::move(name)); }

Template Template::New(std::string name) const { return Template(common_, std::move(name)); }

Template& Template::Funcs(const FuncMap& funcs) {
  // Replaces functions of the same name for the whole set. Call it before Parse, which rejects
  // unknown function names.
  for (const auto& [name, f] : funcs) common_->funcs[name] = f;
  return *this;
}

Template& Template::Delims(std::string left, std::string right) {
  // Takes effect for later Parse calls through any handle on the set; trees already parsed stay as
  // they are.
  common_->left = std::move(left);
  common_->right = std::move(right);
  return *this;
}

Template& Template::SetLimits(const Limits& limits) {
  common_->limits = limits;
  return *this;
}

tarqo::Error Template::Parse(std::string_view text) {
  auto trees = detail::ParseText(name_, text, common_->left, common_->right, common_->funcs, common_->limits.maxNesting);
  // Nothing has been stored yet, so a failed parse leaves the set unchanged.
  if (!trees.ok()) return trees.error();
  for (auto& [name, tree] : *trees) {
    // An empty body does not replace a template that has one.
    auto it = common_->trees.find(name);
    // An empty body is still stored when its name is new. One with content replaces the earlier
    // tree, unlike a repeat within one text, which ParseText refuses.
    if (it != common_->trees.end() && detail::IsEmptyTree(tree->root)) continue;
    common_->trees[name] = std::move(tree);
  }
  return {};
}

std::optional<Template> Template::Lookup(std::string_view name) const {
  auto it = common_->trees.find(name);
  if (it == common_->trees.end()) return std::nullopt;
  return Template(common_, it->first);
}

std::vector<std::string> Template::Templates() const {
  std::vector<std::string> names;
  for (const auto& [name, tree] : common_->trees) names.push_back(name);
  return names;
}

tarqo::Result<std::string> Template::Execute(const Value& data, Budget* budget) const {
  return detail::Execute(*common_, name_, data, budget);
}

tarqo::Result<std::string> Template::ExecuteTemplate(std::string_view name, const Value& data,
                                                     Budget* budget) const {
  auto it = common_->trees.find(name);
  if (it == common_->trees.end()) {
    return tarqo::Error::New(tarqo::Sprintf("template: no template %q associated with template %q", name, name_));
  }
  return detail::Execute(*common_, it->first, data, budget);
}

}  // namespace tmpl
