/*
 * Turns YAML or JSON text into a Config whose sections mostly stay parsed values for later
 * parsers, and builds from it the view that policy evaluations see. ParseDocument makes one rego
 * value of the text and ConfigOf sorts its members into fields; for a file, LoadConfigFile first
 * expands environment references. The key and signing parsers run later on single sections, keys
 * first, because the signing parser looks up its key id among them. The first error ends a parse
 * and is returned as a value.
 */
#include "agent/config.h"

#include <cstdlib>

#include "json/value.h"
#include "rego/compiler/capabilities.h"
#include "rego/value/value_json.h"
#include "utils/osfile.h"
#include "utils/sprintf.h"
#include "yaml/yaml.h"

namespace agent {

using rego::Kind;
using rego::Term;
using rego::Value;
using tarqo::Error;
using tarqo::Result;
using tarqo::Sprintf;

std::string_view Version() { return rego::kEngineVersion; }

namespace detail {

// A null member counts as missing, so "service: null" and no service at all read the same through
// the typed helpers below. The pointer refers to a value inside obj and must not outlive it.
const Value* Member(const Value& obj, std::string_view key) {
  if (!obj.Is(Kind::Object)) return nullptr;
  const Term* t = obj.Get(Value::String(std::string(key)));
  if (!t || t->value.Is(Kind::Null)) return nullptr;
  return &t->value;
}

// A missing member gives an empty string rather than an error, so callers test empty() and cannot
// tell it from a written "".
Result<std::string> StringMember(const Value& obj, std::string_view key, std::string_view where) {
  const Value* v = Member(obj, key);
  if (!v) return std::string();
  if (!v->Is(Kind::String)) return Error::New(Sprintf("%s: %s must be a string", where, key));
  return v->Str();
}

// The optional keeps a missing member apart from a written 0, and a number that has no int64 form
// is refused like any other wrong type.
Result<std::optional<int64_t>> IntMember(const Value& obj, std::string_view key, std::string_view where) {
  const Value* v = Member(obj, key);
  if (!v) return std::optional<int64_t>();
  auto n = v->Is(Kind::Number) ? v->AsInt64() : std::nullopt;
  if (!n) return Error::New(Sprintf("%s: %s must be an integer", where, key));
  return std::optional<int64_t>(*n);
}

Result<bool> BoolMember(const Value& obj, std::string_view key, std::string_view where) {
  const Value* v = Member(obj, key);
  if (!v) return false;
  if (!v->Is(Kind::Boolean)) return Error::New(Sprintf("%s: %s must be a boolean", where, key));
  return v->AsBool();
}

Error WantObject(const Value& v, std::string_view where) {
  if (v.Is(Kind::Object)) return {};
  return Error::New(Sprintf("%s must be an object", where));
}

// Both syntaxes take the same road: the YAML parser reads the text, its document is written out as
// JSON, and that JSON becomes the rego value.
Result<Value> ParseDocument(std::string_view raw) {
  auto doc = yaml::Parse(raw);
  if (!doc.ok()) return doc.error();
  return rego::ParseJSONValue(doc->MarshalJSON());
}

}  // namespace detail

using namespace detail;

namespace {

// Only members directly on the service are dropped; the same names deeper down stay. A service
// that is not an object passes through as it is.
Value StripService(const Value& svc) {
  if (!svc.Is(Kind::Object)) return svc;
  std::vector<std::pair<Term, Term>> items;
  for (const auto& [k, v] : svc.Items()) {
    if (k.value.Is(Kind::String) && (k.value.Str() == "credentials" || k.value.Str() == "headers")) continue;
    items.emplace_back(k, v);
  }
  return Value::Object(std::move(items));
}

// Services may be a list or an object keyed by name, and the result keeps the form it was given,
// so policies see the shape of the document.
Value StripServices(const Value& services) {
  if (services.Is(Kind::Array)) {
    std::vector<Term> out;
    for (const Term& t : services.Elems()) out.emplace_back(StripService(t.value));
    return Value::Array(std::move(out));
  }
  if (services.Is(Kind::Object)) {
    std::vector<std::pair<Term, Term>> out;
    for (const auto& [k, v] : services.Items()) out.emplace_back(k, Term(StripService(v.value)));
    return Value::Object(std::move(out));
  }
  return services;
}

const std::vector<std::string>& SupportedAlgorithms() {
  static const std::vector<std::string> algs = {"ES256", "ES384", "ES512", "HS256", "HS384", "HS512",
                                                "PS256", "PS384", "PS512", "RS256", "RS384", "RS512"};
  return algs;
}

}  // namespace

std::vector<std::string> Config::PluginNames() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : plugins) out.push_back(name);
  return out;
}

Value Config::ActiveConfig() const {
  std::vector<std::pair<Term, Term>> items;
  auto add = [&](const char* key, Value v) { items.emplace_back(Term(Value::String(key)), Term(std::move(v))); };
  if (services) add("services", StripServices(*services));
  std::vector<std::pair<Term, Term>> labelItems;
  for (const auto& [k, v] : labels) labelItems.emplace_back(Term(Value::String(k)), Term(Value::String(v)));
  add("labels", Value::Object(std::move(labelItems)));
  if (discovery) add("discovery", *discovery);
  if (bundle) add("bundle", *bundle);
  if (bundles) add("bundles", *bundles);
  if (decisionLogs) add("decision_logs", *decisionLogs);
  if (status) add("status", *status);
  if (!plugins.empty()) {
    std::vector<std::pair<Term, Term>> p;
    for (const auto& [k, v] : plugins) p.emplace_back(Term(Value::String(k)), Term(v));
    add("plugins", Value::Object(std::move(p)));
  }
  if (defaultDecision) add("default_decision", Value::String(*defaultDecision));
  if (defaultAuthorizationDecision) add("default_authorization_decision", Value::String(*defaultAuthorizationDecision));
  // ConfigOf has a branch of its own for "keys", so it never puts that section in extra, from
  // where it would reach evaluations.
  for (const auto& [k, v] : extra) items.emplace_back(Term(Value::String(k)), Term(v));
  return Value::Object(std::move(items));
}

namespace {

Result<Config> ConfigOf(const Result<Value>& doc, std::string_view id) {
  if (!doc.ok()) return doc.error();
  Config cfg;
  if (!doc->Is(Kind::Null)) {
    if (Error e = WantObject(*doc, "config")) return e;
    for (const auto& [k, v] : doc->Items()) {
      if (!k.value.Is(Kind::String)) continue;
      const std::string& key = k.value.Str();
      const Value& val = v.value;
      // For the named sections null means absent, but an unknown member is kept in extra even when
      // it is null.
      bool null = val.Is(Kind::Null);
      if (key == "services") {
        if (!null) cfg.services = val;
      } else if (key == "discovery") {
        if (!null) cfg.discovery = val;
      } else if (key == "bundle") {
        if (!null) cfg.bundle = val;
      } else if (key == "bundles") {
        if (!null) cfg.bundles = val;
      } else if (key == "decision_logs") {
        if (!null) cfg.decisionLogs = val;
      } else if (key == "status") {
        if (!null) cfg.status = val;
      } else if (key == "keys") {
        if (!null) cfg.keys = val;
      } else if (key == "labels") {
        if (null) continue;
        if (Error e = WantObject(val, "labels")) return e;
        for (const auto& [lk, lv] : val.Items()) {
          if (!lk.value.Is(Kind::String) || !lv.value.Is(Kind::String))
            return Error::New(Sprintf("labels: the value of %s must be a string", lk.value.String()));
          cfg.labels[lk.value.Str()] = lv.value.Str();
        }
      } else if (key == "plugins") {
        if (null) continue;
        if (Error e = WantObject(val, "plugins")) return e;
        for (const auto& [pk, pv] : val.Items()) {
          if (pk.value.Is(Kind::String)) cfg.plugins[pk.value.Str()] = pv.value;
        }
      } else if (key == "default_decision" || key == "default_authorization_decision") {
        if (null) continue;
        if (!val.Is(Kind::String)) return Error::New(Sprintf("%s must be a string", key));
        (key == "default_decision" ? cfg.defaultDecision : cfg.defaultAuthorizationDecision) = val.Str();
      } else {
        cfg.extra[key] = val;
      }
    }
  }
  // Set after the loop so that an "id" or "version" written in the document's labels cannot
  // replace the runtime's own values.
  cfg.labels["id"] = std::string(id);
  cfg.labels["version"] = std::string(Version());
  return cfg;
}

}  // namespace

Result<Config> ParseConfig(std::string_view raw, std::string_view id) { return ConfigOf(ParseDocument(raw), id); }

// Copies the text in one pass. With HOST=a, "x${HOST}y" gives "xay": the "$" at index 1 finds its
// "}" at 7, the name is the 4 characters from index 3, and copying goes on at 8.
std::string ExpandEnv(std::string_view text, std::set<std::string>* names) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      size_t end = text.find('}', i + 2);
      // An unclosed "${" or an empty "${}" is no reference, and its characters are copied as they
      // stand.
      if (end != std::string_view::npos && end > i + 2) {
        std::string name(text.substr(i + 2, end - i - 2));
        // The value is appended without being scanned again, so a "${...}" inside it stays
        // literal. The name is recorded even when the variable is unset.
        if (const char* v = std::getenv(name.c_str())) out += v;
        if (names) names->insert(name);
        i = end + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

Result<Config> LoadConfigFile(const std::string& path, std::string_view id) {
  auto bytes = tarqo::ReadFile(path);
  if (!bytes.ok()) return bytes.error();
  std::set<std::string> names;
  // Expansion comes before parsing, so a value becomes part of the YAML: with PORT=8080, "port:
  // ${PORT}" reads as a number.
  std::string text = ExpandEnv(*bytes, &names);
  // A file that does not read as YAML is named, so the user knows which one to mend.
  auto doc = ParseDocument(text);
  if (!doc.ok()) return tarqo::Errorf("%s: %w", path, doc.error());
  auto cfg = ConfigOf(doc, id);
  if (cfg.ok()) cfg->envReferences = std::move(names);
  return cfg;
}

Result<std::map<std::string, rego::bundle::KeyConfig>> ParseKeysConfig(const std::optional<Value>& keys) {
  std::map<std::string, rego::bundle::KeyConfig> out;
  if (!keys) return out;
  if (Error e = WantObject(*keys, "keys")) return e;
  for (const auto& [k, v] : keys->Items()) {
    if (!k.value.Is(Kind::String)) continue;
    const std::string& id = k.value.Str();
    std::string where = "keys." + id;
    if (Error e = WantObject(v.value, where)) return e;
    rego::bundle::KeyConfig kc;
    auto key = StringMember(v.value, "key", where);
    if (!key.ok()) return key.error();
    auto priv = StringMember(v.value, "private_key", where);
    if (!priv.ok()) return priv.error();
    auto alg = StringMember(v.value, "algorithm", where);
    if (!alg.ok()) return alg.error();
    auto scope = StringMember(v.value, "scope", where);
    if (!scope.ok()) return scope.error();
    // Either "key" or "private_key" is enough here, but only "key" is copied into the result.
    if (key->empty() && priv->empty())
      return Error::New(Sprintf("invalid keys configuration: no keys provided for key ID %s", id));
    kc.key = *key;
    // Without an algorithm the default of KeyConfig stays, and it has to pass the same check
    // against the supported names.
    if (!alg->empty()) kc.algorithm = *alg;
    bool known = false;
    for (const auto& a : SupportedAlgorithms()) known = known || a == kc.algorithm;
    if (!known) return Error::New(Sprintf("unsupported algorithm '%s'", kc.algorithm));
    kc.scope = *scope;
    out[id] = std::move(kc);
  }
  return out;
}

Result<rego::bundle::VerificationConfig> ParseSigningConfig(const Value& signing,
                                                            const std::map<std::string, rego::bundle::KeyConfig>& keys) {
  if (Error e = WantObject(signing, "signing")) return e;
  rego::bundle::VerificationConfig vc;
  vc.publicKeys = keys;
  auto keyid = StringMember(signing, "keyid", "signing");
  if (!keyid.ok()) return keyid.error();
  auto scope = StringMember(signing, "scope", "signing");
  if (!scope.ok()) return scope.error();
  vc.keyID = *keyid;
  vc.scope = *scope;
  if (const Value* ex = Member(signing, "exclude_files")) {
    if (!ex->Is(Kind::Array)) return Error::New("signing: exclude_files must be a list of strings");
    for (const Term& t : ex->Elems()) {
      if (!t.value.Is(Kind::String)) return Error::New("signing: exclude_files must be a list of strings");
      vc.exclude.push_back(t.value.Str());
    }
  }
  // An empty keyid is allowed and skips this check; a given one must be in keys, so a misspelt id
  // fails while the configuration is read and not at the first verification.
  if (!vc.keyID.empty() && !keys.count(vc.keyID)) return Error::New(Sprintf("key id %s not found", vc.keyID));
  return vc;
}

}  // namespace agent
