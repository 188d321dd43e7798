// Configuration lookup by path in the process-wide stores (settings,
// credentials, configuration documents). A missing value is an error value
// that answers the lookups too, so callers can chain a lookup and fall back
// to a default. Nothing fills the stores in the tool: every lookup reports
// "configuration not found" and callers take their defaults.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "json/value.h"
#include "utils/ferrors/result.h"

namespace tarqo::config {

// "configuration not found": the text store lacks the path.
const Error& ErrConfigurationNotFound();
// "configuration value not found": the document store lacks the path.
const Error& ErrConfigurationValueNotFound();

// The result of a lookup.
class Value {
 public:
  virtual ~Value() = default;
  // The part of the path's configuration document at the JSON Pointer, or an error value.
  virtual Result<json::Json> Property(std::string_view pointer) const = 0;
  // The path's text value, or an error value.
  virtual Result<std::string> Get() const = 0;
  // The path's text value when present and not empty, else the default.
  virtual std::string ValueOrDefault(std::string_view def) const = 0;
};

// The Value of a path that the text store does not hold; also an error value.
class ErrConfiguration final : public Value {
 public:
  ErrConfiguration(std::string configRoot, std::string path);
  // "error for configuration %q in config root %q".
  std::string Message() const;
  // The error value: the message above over "configuration not found".
  Error AsError() const;
  Result<json::Json> Property(std::string_view pointer) const override;
  Result<std::string> Get() const override;
  std::string ValueOrDefault(std::string_view def) const override { return std::string(def); }
  const std::string& Path() const { return path_; }
  const std::string& ConfigRoot() const { return configRoot_; }

 private:
  std::string configRoot_;
  std::string path_;
};

// The lookup of a path: a present value, or an ErrConfiguration.
std::shared_ptr<const Value> Config(std::string_view path);

// The value of "/settings/<name>" (a cleaned path), or
// "failed to get setting value %q: %w".
Result<std::string> Settings(std::string_view name);

// The stores are written only by the layer that loads the configuration (none
// in the tool) and by tests.
void SetValue(std::string path, std::string value);
void SetDocument(std::string path, json::Json document);
void SetConfigRoot(std::string root);
void ResetForTest();

}  // namespace tarqo::config
