/*
 * Resolves logical names, a table map entry taking precedence over the prefix.
 */
#include "aws/mapping/mapping.h"

#include "config/config.h"

namespace tarqo::aws::mapping {

const std::map<std::string, std::string>& TableNames() {
  // Never freed, so the reference stays valid during program exit.
  static const auto* m = new std::map<std::string, std::string>();
  return *m;
}

const std::map<std::string, std::string>& ResourceNames() {
  static const auto* m = new std::map<std::string, std::string>();
  return *m;
}

std::string TableName(const std::string& logical) {
  auto it = TableNames().find(logical);
  if (it != TableNames().end()) return it->second;
  auto prefix = config::Settings(TableNamePrefixSetting);
  // A setting that cannot be read counts as no prefix.
  return (prefix.ok() ? *prefix : std::string()) + logical;
}

}  // namespace tarqo::aws::mapping
