// A configuration store: keys read from a YAML file, overridden by
// environment variables under a prefix, by command-line flags bound to keys
// and by values set at run time.
//
// A key's value is, in this order of precedence: a value set with Set; a
// bound flag given on the command line; the environment variable PREFIX_KEY
// (the key in capitals; a variable set to the empty text counts as unset);
// the configuration file; a default set with SetDefault; a bound flag's
// default. Keys are case-insensitive; "a.b" names the member b of the
// mapping a. A key found nowhere reads as the empty text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/flag.h"
#include "json/record.h"
#include "json/value.h"
#include "utils/ferrors/result.h"

namespace confstore {

// The payload of the error for a configuration file that does not exist
// ("Config File %q Not Found in %q"); find it with tarqo::As.
struct ConfigFileNotFoundError {
  std::string name;
  std::string locations;
};

class Store {
 public:
  Store();

  // Only "yaml" is read; every file is read as YAML whatever its name.
  void SetConfigType(std::string type) { configType_ = std::move(type); }
  // Names the file to read.
  void SetConfigFile(std::string path) { configFile_ = std::move(path); }
  // Or: look for <name>.<ext> in the added directories, the extensions in
  // the order of SupportedExtensions.
  void SetConfigName(std::string name) { configName_ = std::move(name); }
  void AddConfigPath(std::string dir);
  static const std::vector<std::string>& SupportedExtensions();

  // Environment lookup for every key, with PREFIX_ in front of the key.
  void SetEnvPrefix(std::string prefix) { envPrefix_ = std::move(prefix); }
  void AutomaticEnv() { automaticEnv_ = true; }
  // Replaces the process environment (tests).
  void SetEnvLookup(std::function<std::optional<std::string>(const std::string&)> lookup) {
    env_ = std::move(lookup);
  }

  // Reads the configuration file, replacing the file's keys. A missing file
  // fails with a ConfigFileNotFoundError; unreadable files and broken YAML
  // fail with their reasons ("While parsing config: ...").
  tarqo::Error ReadInConfig();
  // Reads the file and merges its keys over the present ones (mappings
  // merged member by member).
  tarqo::Error MergeInConfig();
  // The file last read, or "".
  const std::string& ConfigFileUsed() const { return used_; }
  // What the file last read gives more than once, in words (`key "token"
  // is given more than once (lines 1 and 4); the value of line 4 is used`):
  // the file still reads as it always has, but one of the values is lost.
  const std::vector<std::string>& Warnings() const { return warnings_; }

  void Set(std::string_view key, tarqo::json::Json value);
  void Set(std::string_view key, std::string_view value) { Set(key, tarqo::json::String(value)); }
  void SetDefault(std::string_view key, tarqo::json::Json value);
  // The flag must outlive the store's reads.
  void BindFlag(std::string_view key, const cmdline::Flag* flag);

  // The value of a key (absent when found nowhere).
  tarqo::json::Json Get(std::string_view key) const;
  // The value as text: scalars as written in the file; "" for anything else.
  std::string GetString(std::string_view key) const;
  // The text read as a boolean (1, t, true, TRUE, ...); false otherwise.
  bool GetBool(std::string_view key) const;
  bool IsSet(std::string_view key) const;
  // Every leaf key known to the store, in lower case, sorted.
  std::vector<std::string> AllKeys() const;
  // All keys with their values as one nested object.
  tarqo::json::Object AllSettings() const;

  // Decodes one key, or all settings, into a record by its JSON field names
  // (scalars are texts, so the record's fields are texts and lists of them).
  template <class T>
  tarqo::Error UnmarshalKey(std::string_view key, T* out) const {
    tarqo::json::Json v = Get(key);
    if (!v) return {};
    return tarqo::json::Unmarshal(v, out);
  }
  template <class T>
  tarqo::Error Unmarshal(T* out) const {
    return tarqo::json::Unmarshal(AllSettings(), out);
  }

  // Drops everything: file keys, settings, defaults, bindings and search settings.
  void Reset();

 private:
  tarqo::Result<std::string> FindConfigFile() const;
  tarqo::Result<tarqo::json::Object> ReadFile(std::string* path, std::vector<std::string>* warnings) const;
  std::optional<std::string> EnvValue(const std::string& key) const;

  std::string configType_ = "yaml";
  std::string configFile_;
  std::string configName_ = "config";
  std::vector<std::string> configPaths_;
  std::string envPrefix_;
  bool automaticEnv_ = false;
  std::function<std::optional<std::string>(const std::string&)> env_;
  std::string used_;
  std::vector<std::string> warnings_;

  tarqo::json::Object config_;
  tarqo::json::Object overrides_;
  tarqo::json::Object defaults_;
  std::vector<std::pair<std::string, const cmdline::Flag*>> flags_;
};

// Parses a YAML document into document values: mappings with keys in lower
// case, sequences, and scalars as texts exactly as written (plain "~", "null"
// and empty scalars as null), so that a token such as 0123 keeps its text. The
// expanded size is bounded, so hostile aliases fail instead of exhausting memory.
// Syntax errors name the file's path when one is given. A key given twice
// in one mapping, or in two letter cases, is described in `warnings` (when
// given), as Store::Warnings says.
tarqo::Result<tarqo::json::Object> ParseYAMLConfig(std::string_view text, std::string_view path = {},
                                                   std::vector<std::string>* warnings = nullptr);

}  // namespace confstore
