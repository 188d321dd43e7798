/*
 * Picks the engine capability set for a requested version. Load builds, once per process, a table
 * by version text and a list of parsed versions; identifyCapabilities searches the list and
 * fetches the set from the table.
 */
#include "eval/internal/capabilities/capabilities.h"

#include <vector>

namespace tarqo::capabilities {

namespace {

struct Loaded {
  CapabilityTable table;
  KeywordIndex keywords;
  std::vector<std::pair<semver::Version, std::string>> versions;  // ascending
};

const Loaded& Load() {
  // Never freed, so references into it stay valid until the process ends.
  static const Loaded* loaded = [] {
    const rego::CapabilityTable& published = rego::PublishedCapabilities();
    auto* l = new Loaded();
    for (const std::string& v : published.versions) {
      auto it = published.byVersion.find(v);
      auto parsed = semver::Parse(v);
      if (it == published.byVersion.end() || !parsed.ok()) continue;
      l->table.emplace(v, std::make_shared<const rego::Capabilities>(it->second));
      l->versions.emplace_back(*parsed, v);
    }
    l->keywords = published.keywordSince;
    return l;
  }();
  return *loaded;
}

}  // namespace

const CapabilityTable& LoadOpaCapabilities(const KeywordIndex** keywords) {
  const Loaded& l = Load();
  if (keywords) *keywords = &l.keywords;
  return l.table;
}

std::shared_ptr<const rego::Capabilities> identifyCapabilities(const semver::Version* requested) {
  if (!requested) return nullptr;
  const Loaded& l = Load();
  // With versions 1.0, 2.0 and 3.0, a request for 2.5 stops at 3.0 and takes 2.0; 0.5 stops at
  // once and takes 1.0; 3.0 never stops.
  for (size_t i = 0; i < l.versions.size(); i++) {
    if (!(*requested < l.versions[i].first)) continue;
    return l.table.at(l.versions[i == 0 ? 0 : i - 1].second);
  }
  return nullptr;
}

}  // namespace tarqo::capabilities
