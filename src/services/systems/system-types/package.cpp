/*
 * Derives the names and listings of rendered packages: module file names, the package identity,
 * and sorted or keyed views of the modules. Name feeds the listing and the content keys, and Id
 * feeds the content prefix and the printed form, so a change to either spreads there.
 */
#include "services/systems/system-types/package.h"

#include <algorithm>

#include "apis/systems/v1/systems.h"

namespace tarqo::systemtypes {

std::string ModuleDefinition::Name() const {
  if (name_ == "data.json" || name_ == "data.yaml") return name_;
  return name_ + ".rego";
}

ModuleDefinition NewModuleDefinition(std::string name, std::string content, bool readOnly) {
  return ModuleDefinition(std::move(name), std::move(content), readOnly);
}

Package NewPackage(std::string rootNamespace, std::string id, std::string pkg, std::vector<ModuleDefinition> modules) {
  return Package(std::move(rootNamespace), std::move(id), std::move(pkg), std::move(modules));
}

std::string Package::Id() const {
  if (id_.empty()) return pkg_;
  // A plain text prefix, not a segment test: "stacksX/..." counts for "stacks".
  if (rootNamespace_ != "systems" && pkg_.starts_with(rootNamespace_)) return pkg_;
  // Root "metadata", id "s1" and path "labels" give "metadata/s1/labels"; a path that is already
  // "metadata/s1/labels" has returned unchanged above.
  return rootNamespace_ + "/" + id_ + "/" + pkg_;
}

std::vector<apis::systems::v1::Module> Package::ModulesList() const {
  std::vector<apis::systems::v1::Module> out;
  out.reserve(modules_.size());
  for (const auto& m : modules_) {
    apis::systems::v1::Module rec;
    rec.Name = m.Name();
    rec.ReadOnly = m.ReadOnly();
    out.push_back(std::move(rec));
  }
  // The sort is stable, so modules with equal file names keep their given order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

std::map<std::string, std::string> Package::ModulesContent(bool withId) const {
  const std::string prefix = withId ? Id() + "/" : std::string();
  std::map<std::string, std::string> out;
  for (const auto& m : modules_) {
    std::string key = m.Name();
    // Without withId the prefix is empty, every name starts with it, and the keys stay bare.
    if (!key.starts_with(prefix)) key = prefix + key;
    out[key] = m.Content();
  }
  return out;
}

std::string Package::String() const {
  std::string s = Id() + "/([";
  for (size_t i = 0; i < modules_.size(); i++) {
    if (i > 0) s += ' ';
    s += modules_[i].RawName();
  }
  return s + "])";
}

}  // namespace tarqo::systemtypes
