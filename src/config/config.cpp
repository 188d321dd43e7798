/*
 * Answers path lookups from in-memory stores shared by the whole process, and turns a missing path
 * into an object that carries its own error. Config checks the text store and returns either a
 * config, which reads the stores again at each call, or an ErrConfiguration that keeps the path
 * and the config root of that moment. Lookups take the shared lock and setters the exclusive one.
 */
#include "config/config.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "utils/sprintf.h"
#include "utils/paths.h"

namespace tarqo::config {
namespace {

// One mutex guards the other three fields. A path may be in values, in documents or in both, as
// the setters write them separately. The transparent comparator lets find take a string_view
// without building a string.
struct Stores {
  std::shared_mutex mu;
  std::string configRoot;
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, json::Json, std::less<>> documents;
};

// Allocated once and never freed, so the stores stay usable while other static objects are being
// destroyed.
Stores& GetStores() {
  static auto* s = new Stores();
  return *s;
}

// The text value of a path under the read lock.
Result<std::string> Lookup(std::string_view path) {
  Stores& s = GetStores();
  std::shared_lock lock(s.mu);
  auto it = s.values.find(path);
  if (it == s.values.end()) return ErrConfigurationNotFound();
  return it->second;
}

class config final : public Value {
 public:
  explicit config(std::string path) : path_(std::move(path)) {}
  Result<json::Json> Property(std::string_view pointer) const override {
    json::Json doc;
    {
      Stores& s = GetStores();
      std::shared_lock lock(s.mu);
      auto it = s.documents.find(path_);
      if (it == s.documents.end()) {
        return Errorf("cannot get config for file %q: %w", path_, ErrConfigurationValueNotFound());
      }
      // The copy lets the lock go before the pointer is resolved, so extraction does not hold up
      // writers.
      doc = it->second;
    }
    return doc.Extract(pointer);
  }
  Result<std::string> Get() const override { return Lookup(path_); }
  std::string ValueOrDefault(std::string_view def) const override {
    auto v = Lookup(path_);
    // A stored empty string counts as missing here, though Get returns it as a success.
    if (!v.ok() || v->empty()) return std::string(def);
    return *v;
  }

 private:
  std::string path_;
};

}  // namespace

const Error& ErrConfigurationNotFound() {
  static const Error* e = new Error(Error::New("configuration not found"));
  return *e;
}

const Error& ErrConfigurationValueNotFound() {
  static const Error* e = new Error(Error::New("configuration value not found"));
  return *e;
}

ErrConfiguration::ErrConfiguration(std::string configRoot, std::string path)
    : configRoot_(std::move(configRoot)), path_(std::move(path)) {}

std::string ErrConfiguration::Message() const {
  return Sprintf("error for configuration %q in config root %q", path_, configRoot_);
}

Error ErrConfiguration::AsError() const {
  return Error::WithPayload(Message(), *this, ErrConfigurationNotFound());
}

// The pointer is ignored: even a path with a document gets this error if it had no text value.
Result<json::Json> ErrConfiguration::Property(std::string_view) const {
  return Errorf("%s: %w", Message(), ErrConfigurationNotFound());
}

Result<std::string> ErrConfiguration::Get() const {
  return Errorf("%s: %w", Message(), ErrConfigurationNotFound());
}

std::shared_ptr<const Value> Config(std::string_view path) {
  Stores& s = GetStores();
  std::shared_lock lock(s.mu);
  if (s.values.find(path) != s.values.end()) return std::make_shared<config>(std::string(path));
  return std::make_shared<ErrConfiguration>(s.configRoot, std::string(path));
}

Result<std::string> Settings(std::string_view name) {
  // Joining comes before cleaning, so "a/../x" becomes "/settings/a/../x" and then "/settings/x".
  std::string path = CleanPath("/settings/" + std::string(name));
  // Config has released its lock by the time Get takes it again.
  auto v = Config(path)->Get();
  if (!v.ok()) return Errorf("failed to get setting value %q: %w", path, v.error());
  return v;
}

void SetValue(std::string path, std::string value) {
  Stores& s = GetStores();
  std::unique_lock lock(s.mu);
  s.values[std::move(path)] = std::move(value);
}

void SetDocument(std::string path, json::Json document) {
  Stores& s = GetStores();
  std::unique_lock lock(s.mu);
  s.documents[std::move(path)] = std::move(document);
}

void SetConfigRoot(std::string root) {
  Stores& s = GetStores();
  std::unique_lock lock(s.mu);
  s.configRoot = std::move(root);
}

void ResetForTest() {
  Stores& s = GetStores();
  std::unique_lock lock(s.mu);
  s.values.clear();
  s.documents.clear();
  s.configRoot.clear();
}

}  // namespace tarqo::config
