/*
 * Decides which resources and namespaces are read and strips masked fields from their objects. The
 * parse functions turn the plugin's configuration into selectors, masks and namespace filters;
 * selectors and masks are found through the keys of lookupKeys, where selectors take the first
 * match and masks apply every match. Removal walks a parsed path through deleteInMap and
 * deleteInSlice, which call each other by way of descend and change the object in place.
 * FieldSelectors guards its map with mu_, shared for lookups and exclusive for changes.
 */
#include "plugin/kubernetes/resources/filters.h"

#include <charconv>
#include <mutex>

#include "json/record.h"
#include "utils/sprintf.h"

namespace tarqo::resources {

using references::Element;
using references::Reference;
using references::Wildcard;

std::vector<std::string> lookupKeys(const std::string& group, const std::string& version,
                                    const std::string& resource) {
  return {group + "/" + version + "/" + resource, group + "/" + version + "/*", group + "/" + resource, group + "/*",
          resource, "*"};
}

// These defaults are ordinary entries that AddSelector can replace under the same key. A "secrets"
// or "*" entry does not turn secrets on, because "/v1/secrets" is looked up first.
FieldSelectors::FieldSelectors() {
  selectors_["/v1/secrets"] = std::nullopt;
  selectors_["/v1/events"] = std::nullopt;
  selectors_["events.k8s.io/events"] = std::nullopt;
}

// The first key present decides, even when its value is empty and switches the resource off. With
// no key at all the resource is on and unfiltered. The selector is returned by value, so it stays
// usable after the lock is released.
Selector FieldSelectors::GetSelector(const std::string& group, const std::string& version,
                                     const std::string& resource) const {
  std::shared_lock lock(mu_);
  for (const std::string& key : lookupKeys(group, version, resource)) {
    auto it = selectors_.find(key);
    if (it != selectors_.end()) return it->second;
  }
  return kube::FieldSelector();
}

// Lets discovery skip the request for a group-version that is off as a whole. A lone "*" key is
// not consulted here, so what it switches off is still fetched and then dropped by GetSelector.
bool FieldSelectors::IsGroupEnabled(const std::string& group, const std::string& version) const {
  std::shared_lock lock(mu_);
  for (const std::string& key : {group + "/" + version + "/*", group + "/*"}) {
    auto it = selectors_.find(key);
    if (it == selectors_.end()) continue;
    if (it->second) return true;
    // Switched off, unless a longer key below it names something in the group.
    std::string prefix = key.substr(0, key.size() - 1);
    for (const auto& [other, sel] : selectors_) {
      if (other != key && other.size() > prefix.size() && other.starts_with(prefix)) return true;
    }
    return false;
  }
  return true;
}

void FieldSelectors::AddSelector(const std::string& key, Selector selector) {
  std::unique_lock lock(mu_);
  selectors_[key] = std::move(selector);
}

// Lookups then fall through to the next shorter key, or to the unfiltered default if there is
// none.
void FieldSelectors::DeleteSelector(const std::string& key) {
  std::unique_lock lock(mu_);
  selectors_.erase(key);
}

// Null switches a key off, "" and "*" select everything, and other strings are parsed as field
// selectors. Without a "selectors" object the built-in defaults remain. One bad entry fails the
// whole parse.
Result<std::shared_ptr<FieldSelectors>> parseFieldSelectors(const plugin::Config& config) {
  auto out = std::make_shared<FieldSelectors>();
  auto obj = config.GetObject("selectors");
  if (!obj.ok()) return out;
  Error err;
  obj->ForEach([&](std::string_view key, const json::File& value) {
    json::Json v = value.AsJson();
    if (v.IsNull()) {
      out->AddSelector(std::string(key), std::nullopt);
      return true;
    }
    if (!v.IsString()) {
      err = Errorf("%v is not a string", json::ToFmtArg(value));
      return false;
    }
    std::string text(v.Text());
    if (text.empty() || text == "*") {
      out->AddSelector(std::string(key), kube::FieldSelector());
      return true;
    }
    auto sel = kube::ParseFieldSelector(text);
    if (!sel.ok()) {
      err = Errorf("cannot parse selector %s: %w", text, sel.error());
      return false;
    }
    out->AddSelector(std::string(key), std::move(*sel));
    return true;
  });
  if (err) return err;
  return out;
}

// Splits at dots and slashes outside quotes, drops the quotes and empty parts, and joins the rest
// with dots: /metadata/labels/'a/b' becomes metadata.labels.a/b. An unclosed quote runs to the end
// of the text.
Reference oldParseMasks(std::string_view text) {
  std::vector<std::string> parts;
  std::string cur;
  char quote = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '.' || c == '/') {
      if (!cur.empty()) parts.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before reuse.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : ".") + p;
  return references::NewReference(joined, false);
}

// The current syntax goes first and the older one is only a fallback. If both fail, the error of
// the first is returned, so the message speaks of the current syntax.
Result<Reference> parseMask(std::string text) {
  if (text == "*") text = "[_]";
  Reference r = references::NewReference(text, true);
  if (!r.Err) return r;
  Reference legacy = oldParseMasks(text);
  if (legacy.Err) return r.Err;
  return legacy;
}

Result<masks> parseMasks(const plugin::Config& config) {
  masks out;
  if (!config.HasKey("masks")) return out;
  auto value = config.JSONValue("masks");
  if (!value.ok()) return Errorf("invalid masks config: %w", value.error());
  std::map<std::string, std::vector<std::string>> raw;
  if (Error err = json::Unmarshal(*value, &raw)) return Errorf("invalid masks config: %w", err);
  for (const auto& [key, texts] : raw) {
    std::vector<Reference>& refs = out[key];
    for (const std::string& text : texts) {
      auto r = parseMask(text);
      if (!r.ok()) return r.error();
      refs.push_back(std::move(*r));
    }
  }
  return out;
}

// Masks add up: those under "*" are applied even when "apps/v1/deployments" has its own. Emptied
// containers stay, since prune is false. An error stops the work but does not restore fields
// already removed.
Error ApplyMasks(const masks& m, const std::string& group, const std::string& version, const std::string& resource,
                 json::Object& content) {
  for (const std::string& key : lookupKeys(group, version, resource)) {
    auto it = m.find(key);
    if (it == m.end()) continue;
    for (const Reference& r : it->second) {
      if (Error err = deleteInMap(r.Path, r.Err, content, false)) return err;
    }
  }
  return {};
}

Result<namespaceFilters> parseNamespaceFilters(const plugin::Config& config) {
  namespaceFilters out;
  auto obj = config.GetObject("namespaces");
  if (!obj.ok()) return out;
  Error err;
  obj->ForEach([&](std::string_view name, const json::File& value) {
    json::Json v = value.AsJson();
    if (!v.IsBool()) {
      err = Errorf("%s is not a boolean", name);
      return false;
    }
    out[std::string(name)] = v.BoolValue();
    return true;
  });
  if (err) return err;
  return out;
}

// An exact name beats "*", and a namespace that matches neither is let through. With "*" false and
// "prod" true, only "prod" passes.
bool CheckNamespace(const namespaceFilters& filters, const std::string& ns) {
  if (auto it = filters.find(ns); it != filters.end()) return it->second;
  if (auto it = filters.find("*"); it != filters.end()) return it->second;
  return true;
}

namespace {

// Null and "" are not containers, so pruning leaves them in place.
bool emptyContainer(const json::File& v) {
  json::Json j = v.AsJson();
  if (j.IsObject()) return j.AsObject().Len() == 0;
  if (j.IsArray()) return j.AsArray().Len() == 0;
  return false;
}

// Descends into a list or object value with the rest of the path; other values are left alone.
Error descend(const std::vector<Element>& rest, json::File& value, bool prune) {
  json::Json j = value.AsJson();
  if (j.IsArray()) {
    json::Array a = j.AsArray();
    return deleteInSlice(rest, a, prune);
  }
  if (j.IsObject()) {
    json::Object o = j.AsObject();
    return deleteInMap(rest, Error(), o, prune);
  }
  return {};
}

}  // namespace

// carried is the parse error of the reference and is returned before anything is touched. A key
// that is not there is no error, so one mask can serve objects of different shapes.
Error deleteInMap(const std::vector<Element>& path, const Error& carried, json::Object& object, bool prune) {
  if (carried) return carried;
  if (path.empty() || !object) return {};
  std::vector<Element> rest(path.begin() + 1, path.end());
  const Element& head = path.front();
  if (std::holds_alternative<Wildcard>(head)) {
    // The names are collected up front because the loops below remove entries from the object.
    std::vector<std::string> names = object.Names();
    if (rest.empty()) {
      for (const auto& n : names) object.Remove(n);
      return {};
    }
    for (const auto& n : names) {
      json::File v = object.valueImpl(n);
      if (Error err = descend(rest, v, prune)) return err;
      if (prune && emptyContainer(v)) object.Remove(n);
    }
    return {};
  }
  const std::string* key = std::get_if<std::string>(&head);
  // An integer in the path is an error for an object, whereas deleteInSlice silently ignores an
  // element that is no index.
  if (!key) return Errorf("object key %v is not a string", references::ElementString(head));
  json::File v = object.valueImpl(*key);
  if (!v) return {};
  if (rest.empty()) {
    object.Remove(*key);
    return {};
  }
  if (Error err = descend(rest, v, prune)) return err;
  // Checked after the descent, which may have emptied the container; one that was empty before is
  // removed too.
  if (prune && emptyContainer(v)) object.Remove(*key);
  return {};
}

namespace {

// Accepts an integer or a string that is one in full: "+1" gives 1, while "1x", "+" and a number
// too large for int64_t give nothing. The plus is cut off because from_chars does not accept it.
std::optional<int64_t> indexOf(const Element& e) {
  if (const int64_t* i = std::get_if<int64_t>(&e)) return *i;
  if (const std::string* s = std::get_if<std::string>(&e)) {
    std::string_view t = *s;
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && p == t.data() + t.size() && !t.empty()) return v;
  }
  return std::nullopt;
}

}  // namespace

Error deleteInSlice(const std::vector<Element>& path, json::Array& list, bool prune) {
  if (path.empty() || !list) return {};
  std::vector<Element> rest(path.begin() + 1, path.end());
  const Element& head = path.front();
  if (std::holds_alternative<Wildcard>(head)) {
    if (rest.empty()) {
      // From the back, since each removal shifts the later elements down and a forward loop would
      // skip some.
      for (int64_t i = list.Len() - 1; i >= 0; i--) list.RemoveIdx(i);
      return {};
    }
    for (int64_t i = list.Len() - 1; i >= 0; i--) {
      json::File v = list.At(i);
      if (Error err = descend(rest, v, prune)) return err;
      // With prune, removing env from every element of [{"env":1},{"env":2,"name":"x"}] keeps the
      // second as {"name":"x"} and drops the first, now empty.
      if (prune && emptyContainer(v)) list.RemoveIdx(i);
    }
    return {};
  }
  std::optional<int64_t> idx = indexOf(head);
  // Negative indexes do not count from the end; like those past the end, they match nothing.
  if (!idx || *idx < 0 || *idx >= list.Len()) return {};
  if (rest.empty()) {
    list.RemoveIdx(*idx);
    return {};
  }
  json::File v = list.At(*idx);
  if (Error err = descend(rest, v, prune)) return err;
  if (prune && emptyContainer(v)) list.RemoveIdx(*idx);
  return {};
}

}  // namespace tarqo::resources
