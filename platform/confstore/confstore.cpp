/*
 * Keeps three separate trees of values (set at run time, read from file, defaults) plus the bound
 * flags, and works out a key's value only when it is asked for. Dotted keys are lower-cased and
 * split, then walked down nested mappings, so the letter case in a file or in a key passed in
 * makes no difference. Reading a file runs from finding its path through parsing and key folding,
 * and the store changes only after all of that has succeeded. Nothing is cached, so a changed flag
 * or environment variable shows in the next read.
 */
#include "confstore/confstore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <tuple>
#include <sstream>

#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"
#include "yaml/yaml.h"

namespace confstore {

using tarqo::Error;
using tarqo::Errorf;
using tarqo::json::Json;
using tarqo::json::Object;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Splits at each dot after lower-casing: "K8S.Namespace" gives "k8s" and "namespace". An empty key
// gives one empty part, so the result has at least one element, which SetPath relies on when it
// takes the last.
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  std::string lower = Lower(key);
  size_t start = 0;
  while (true) {
    size_t dot = lower.find('.', start);
    parts.push_back(lower.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

Json Lookup(const Object& root, std::string_view key) {
  Json cur = root;
  for (const std::string& part : SplitKey(key)) {
    if (!cur.IsObject()) return Json();
    cur = cur.AsObject().Value(part);
    if (!cur) return Json();
  }
  return cur;
}

// Writes reach root because copies of an Object share its members: cur starts as such a copy and
// then steps down. A missing or non-mapping value on the way is replaced by a new mapping, so
// setting "a.b" drops a text held at "a".
void SetPath(Object& root, std::string_view key, const Json& value) {
  std::vector<std::string> parts = SplitKey(key);
  Object cur = root;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    Json next = cur.AsObject().Value(parts[i]);
    if (!next.IsObject()) {
      Object made = tarqo::json::NewObject();
      cur.Set(parts[i], made);
      cur = made;
    } else {
      cur = next.AsObject();
    }
  }
  cur.Set(parts.back(), value);
}

void Merge(Object& dst, const Object& src) {
  src.ForEach([&](std::string_view name, const tarqo::json::File& v) {
    Json have = dst.Value(name);
    if (have.IsObject() && v.AsJson().IsObject()) {
      // The nested mapping is cloned, changed and put back rather than written in place. With
      // {namespace: a, other: b} present and {namespace: c} coming in, the result is {namespace:
      // c, other: b}.
      Object merged = have.AsObject().Clone(false);
      Merge(merged, v.AsObject());
      dst.Set(name, merged);
    } else {
      dst.Set(name, v.AsJson());
    }
  });
}

void Leaves(const Json& v, const std::string& prefix, std::set<std::string>& out) {
  // An empty mapping counts as a leaf, and so does a list, whatever it holds. An empty root,
  // having no name, adds nothing.
  if (v.IsObject() && v.AsObject().Len() > 0) {
    v.AsObject().ForEach([&](std::string_view name, const tarqo::json::File& m) {
      Leaves(m.AsJson(), prefix.empty() ? std::string(name) : prefix + "." + std::string(name), out);
    });
    return;
  }
  if (!prefix.empty()) out.insert(prefix);
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string JoinDir(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// "a.b" for the member b of the mapping at a; "a[2]" for an item.
std::string KeyPath(const std::string& at, std::string_view key) {
  return at.empty() ? std::string(key) : at + "." + std::string(key);
}

// The same mapping with its keys, at every depth, in lower case. Of two
// names in different letter cases the one sorting last in byte order wins;
// each such pair is described in `warnings` (when given).
Json LowerKeys(const Json& v, const std::string& at, std::vector<std::string>* warnings) {
  if (v.IsObject()) {
    std::vector<std::tuple<std::string, std::string, tarqo::json::File>> members;  // lower, as written, value
    v.AsObject().ForEach([&](std::string_view name, const tarqo::json::File& f) {
      std::string lower = Lower(name);
      // Nested values are folded before this level's names are compared, so their warnings come
      // first. The path uses the folded name.
      members.emplace_back(lower, std::string(name), LowerKeys(f.AsJson(), KeyPath(at, lower), warnings));
    });
    Object out = tarqo::json::NewObject();
    std::map<std::string, std::string> written;  // lower name to the name that gave its value
    for (auto& [k, name, m] : members) {
      auto [it, fresh] = written.emplace(k, name);
      if (!fresh && warnings) {
        warnings->push_back(tarqo::Sprintf("keys %q and %q name the same key %q; the value of %q is used",
                                           it->second, name, KeyPath(at, k), name));
      }
      it->second = name;
      out.Set(k, m.AsJson());
    }
    return out;
  }
  if (v.IsArray()) {
    tarqo::json::Array arr = tarqo::json::NewArraySlice();
    v.AsArray().ForEach([&](int64_t i, const tarqo::json::File& f) {
      arr.Append(LowerKeys(f.AsJson(), tarqo::Sprintf("%s[%d]", at, i), warnings));
    });
    return arr;
  }
  return v;
}

}  // namespace

tarqo::Result<Object> ParseYAMLConfig(std::string_view text, std::string_view path,
                                      std::vector<std::string>* warnings) {
  yaml::ReadOptions o;
  o.textScalars = true;
  o.maxValues = 1000000;
  std::vector<yaml::RepeatedKey> repeats;
  // Repeats are collected only when the caller passed a list, so the loop below can use warnings
  // without a check: with none given, repeats stays empty.
  if (warnings) o.repeatedKeys = &repeats;
  auto doc = yaml::Parse(text, o);
  if (!doc.ok()) {
    if (tarqo::As<yaml::TooManyValues>(doc.error())) return Error::New("While parsing config: document too large");
    if (path.empty()) return Errorf("While parsing config: %s", doc.error().Message());
    return Errorf("While parsing config: %s: %s", path, doc.error().Message());
  }
  if (doc->IsNull()) return tarqo::json::NewObject();
  if (!doc->IsObject()) return Error::New("While parsing config: the document is not a mapping");
  for (const yaml::RepeatedKey& r : repeats) {
    warnings->push_back(tarqo::Sprintf("key %q is given more than once (lines %d and %d); the value of line %d is used",
                                       KeyPath(Lower(r.path), Lower(r.key)), r.firstLine, r.line, r.line));
  }
  return LowerKeys(*doc, "", warnings).AsObject();
}

Store::Store() { Reset(); }

void Store::Reset() {
  configType_ = "yaml";
  configFile_.clear();
  configName_ = "config";
  configPaths_.clear();
  envPrefix_.clear();
  automaticEnv_ = false;
  env_ = nullptr;
  used_.clear();
  warnings_.clear();
  config_ = tarqo::json::NewObject();
  overrides_ = tarqo::json::NewObject();
  defaults_ = tarqo::json::NewObject();
  flags_.clear();
}

const std::vector<std::string>& Store::SupportedExtensions() {
  static const auto* exts = new std::vector<std::string>{"yaml", "yml", "json"};
  return *exts;
}

void Store::AddConfigPath(std::string dir) {
  if (std::find(configPaths_.begin(), configPaths_.end(), dir) == configPaths_.end()) {
    configPaths_.push_back(std::move(dir));
  }
}

// A file named outright wins and is returned without looking whether it exists; ReadFile finds
// that out. In the search all extensions are tried in one directory before the next: with
// /a/config.json and /b/config.yaml, and /a added first, /a/config.json is chosen.
tarqo::Result<std::string> Store::FindConfigFile() const {
  if (!configFile_.empty()) return configFile_;
  for (const std::string& dir : configPaths_) {
    for (const std::string& ext : SupportedExtensions()) {
      std::string path = JoinDir(dir, configName_ + "." + ext);
      if (Exists(path)) return path;
    }
  }
  std::string locations = "[";
  for (size_t i = 0; i < configPaths_.size(); i++) {
    if (i) locations += " ";
    locations += configPaths_[i];
  }
  locations += "]";
  return Error::WithPayload(tarqo::Sprintf("Config File %q Not Found in %q", configName_, locations),
                            ConfigFileNotFoundError{configName_, locations});
}

tarqo::Result<Object> Store::ReadFile(std::string* path, std::vector<std::string>* warnings) const {
  TARQO_ASSIGN_OR_RETURN(*path, FindConfigFile());
  struct stat st;
  // stat runs before the open so that a missing file gets the typed ConfigFileNotFoundError, which
  // callers can tell apart with As, while other failures carry only a message.
  if (stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return Error::WithPayload(tarqo::Sprintf("Config File %q Not Found in %q", *path, "[]"),
                                ConfigFileNotFoundError{*path, "[]"});
    }
    return Errorf("open %s: %s", *path, std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) return Errorf("read %s: is a directory", *path);
  std::ifstream in(*path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", *path, std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Errorf("read %s: input/output error", *path);
  return ParseYAMLConfig(buf.str(), *path, warnings);
}

// Path and warnings are gathered in locals, and the members are assigned only after parsing has
// succeeded, so a failed read leaves the earlier keys, warnings and file name as they were.
Error Store::ReadInConfig() {
  std::string path;
  std::vector<std::string> warnings;
  TARQO_ASSIGN_OR_RETURN(Object parsed, ReadFile(&path, &warnings));
  warnings_ = std::move(warnings);
  config_ = parsed;
  used_ = path;
  return {};
}

Error Store::MergeInConfig() {
  std::string path;
  std::vector<std::string> warnings;
  TARQO_ASSIGN_OR_RETURN(Object parsed, ReadFile(&path, &warnings));
  warnings_ = std::move(warnings);
  Object merged = config_.Clone(false);
  Merge(merged, parsed);
  config_ = merged;
  used_ = path;
  return {};
}

void Store::Set(std::string_view key, Json value) { SetPath(overrides_, key, value); }

void Store::SetDefault(std::string_view key, Json value) { SetPath(defaults_, key, value); }

// Binding a key again replaces its flag, so a key has at most one entry. Only the pointer is kept;
// the flag's text is read anew by each Get that needs it.
void Store::BindFlag(std::string_view key, const cmdline::Flag* flag) {
  std::string k = Lower(key);
  for (auto& [name, f] : flags_) {
    if (name == k) {
      f = flag;
      return;
    }
  }
  flags_.emplace_back(std::move(k), flag);
}

// Only letters are changed, so dots and hyphens stay in the name: with prefix TARQO,
// "k8s.namespace" is looked up as TARQO_K8S.NAMESPACE.
std::optional<std::string> Store::EnvValue(const std::string& key) const {
  std::string name = Upper(key);
  if (!envPrefix_.empty()) name = Upper(envPrefix_) + "_" + name;
  std::optional<std::string> v;
  if (env_) {
    v = env_(name);
  } else if (const char* raw = std::getenv(name.c_str())) {
    v = std::string(raw);
  }
  if (v && v->empty()) return std::nullopt;
  return v;
}

Json Store::Get(std::string_view key) const {
  if (Json v = Lookup(overrides_, key)) return v;
  std::string lower = Lower(key);
  const cmdline::Flag* bound = nullptr;
  for (const auto& [name, f] : flags_) {
    if (name == lower) bound = f;
  }
  // A flag left alone must not hide the file or a default, so its text is used here only when it
  // was given, and otherwise as the last resort at the end.
  if (bound && bound->Changed) return tarqo::json::String(bound->value->String());
  if (automaticEnv_) {
    if (auto v = EnvValue(lower)) return tarqo::json::String(*v);
  }
  if (Json v = Lookup(config_, key)) return v;
  if (Json v = Lookup(defaults_, key)) return v;
  if (bound) return tarqo::json::String(bound->value->String());
  return Json();
}

std::string Store::GetString(std::string_view key) const {
  Json v = Get(key);
  if (v.IsString() || v.IsFloat()) return std::string(v.Text());
  if (v.IsBool()) return v.BoolValue() ? "true" : "false";
  return "";
}

// File scalars arrive as text, so the spelling decides, and case matters: "True" counts, "tRUE"
// and "yes" do not.
bool Store::GetBool(std::string_view key) const {
  Json v = Get(key);
  if (v.IsBool()) return v.BoolValue();
  std::string s = GetString(key);
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

bool Store::IsSet(std::string_view key) const { return static_cast<bool>(Get(key)); }

// Keys that exist only as environment variables are not listed, though Get finds them by name. The
// set removes keys present in several layers and sorts the rest.
std::vector<std::string> Store::AllKeys() const {
  std::set<std::string> keys;
  Leaves(overrides_, "", keys);
  Leaves(config_, "", keys);
  Leaves(defaults_, "", keys);
  for (const auto& [name, f] : flags_) keys.insert(name);
  return {keys.begin(), keys.end()};
}

Object Store::AllSettings() const {
  Object out = tarqo::json::NewObject();
  for (const std::string& key : AllKeys()) {
    Json v = Get(key);
    if (v) SetPath(out, key, v);
  }
  return out;
}

}  // namespace confstore
