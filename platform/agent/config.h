// The agent's configuration in its published format (YAML or JSON): the
// sections kept as parsed values for their own parsers, the labels and the
// default decision, and the active configuration that evaluations see.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rego/bundle/bundle.h"
#include "rego/value/value.h"
#include "utils/ferrors/result.h"

namespace agent {

// The version the runtime reports (labels, runtime information).
std::string_view Version();

struct Config {
  // Raw sections, absent when the document has none.
  std::optional<rego::Value> services;
  std::optional<rego::Value> discovery;
  std::optional<rego::Value> bundle;  // deprecated single-bundle form
  std::optional<rego::Value> bundles;
  std::optional<rego::Value> decisionLogs;
  std::optional<rego::Value> status;
  std::optional<rego::Value> keys;
  // Labels, with "id" and "version" added by ParseConfig.
  std::map<std::string, std::string> labels;
  // Plugin sections by name.
  std::map<std::string, rego::Value> plugins;
  std::optional<std::string> defaultDecision;
  std::optional<std::string> defaultAuthorizationDecision;
  // Every other top-level member, as written.
  std::map<std::string, rego::Value> extra;
  // The environment variables the configuration file referred to: they
  // may hold credentials, so the runtime information leaves them out.
  std::set<std::string> envReferences;

  std::vector<std::string> PluginNames() const;
  // The configuration as evaluations see it: every section but "keys", and
  // the services without their credentials and headers.
  rego::Value ActiveConfig() const;
};

// Parses a configuration document (YAML or JSON; empty is an empty
// configuration) of the runtime with the given id.
tarqo::Result<Config> ParseConfig(std::string_view raw, std::string_view id);

// Replaces every "${NAME}" with the value of the environment variable NAME
// (empty when unset), as configuration files are read; the names go to
// *names when given.
std::string ExpandEnv(std::string_view text, std::set<std::string>* names = nullptr);

// Reads a configuration file, expands environment references and parses it.
tarqo::Result<Config> LoadConfigFile(const std::string& path, std::string_view id);

// The public keys of the "keys" section by key id.
tarqo::Result<std::map<std::string, rego::bundle::KeyConfig>> ParseKeysConfig(const std::optional<rego::Value>& keys);

// A section's "signing" member made into a verification setting over the
// keys: "keyid", "scope" and "exclude_files".
tarqo::Result<rego::bundle::VerificationConfig> ParseSigningConfig(
    const rego::Value& signing, const std::map<std::string, rego::bundle::KeyConfig>& keys);

namespace detail {
// Member helpers over parsed sections.
const rego::Value* Member(const rego::Value& obj, std::string_view key);
tarqo::Result<std::string> StringMember(const rego::Value& obj, std::string_view key, std::string_view where);
tarqo::Result<std::optional<int64_t>> IntMember(const rego::Value& obj, std::string_view key, std::string_view where);
tarqo::Result<bool> BoolMember(const rego::Value& obj, std::string_view key, std::string_view where);
tarqo::Error WantObject(const rego::Value& v, std::string_view where);
// Parses YAML or JSON text into a value (numbers keep their text).
tarqo::Result<rego::Value> ParseDocument(std::string_view raw);
}  // namespace detail

}  // namespace agent
