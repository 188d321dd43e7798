// What the Kubernetes resources data source copies: resource selectors
// (which resource types are watched, with which field selector), namespace
// filters and masks (members cut from every stored object), and the path
// deletion that masks and the dataset share.
//
// Keys name resources at six levels, most specific first: "G/V/R", "G/V/*",
// "G/R", "G/*", "R" and "*" (the core group is empty, so its keys begin
// with "/": "/v1/pods").
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "decisions/references/references.h"
#include "json/value.h"
#include "k8s/fields.h"
#include "plugin/config.h"
#include "utils/ferrors/result.h"

namespace tarqo::resources {

// A field selector, or none: the matching resources are switched off.
using Selector = std::optional<kube::FieldSelector>;

// The six keys of a resource, most specific first.
std::vector<std::string> lookupKeys(const std::string& group, const std::string& version, const std::string& resource);

class FieldSelectors {
 public:
  // Starts with "/v1/secrets", "/v1/events" and "events.k8s.io/events" switched off.
  FieldSelectors();

  // The selector of the first of the six keys that exists; everything when
  // none does. None means: not watched.
  Selector GetSelector(const std::string& group, const std::string& version, const std::string& resource) const;
  // Whether discovery looks at the group-version: decided by "G/V/*", else
  // "G/*"; a switched-off key still lets the group in when a longer key
  // below it names something.
  bool IsGroupEnabled(const std::string& group, const std::string& version) const;
  void AddSelector(const std::string& key, Selector selector);
  void DeleteSelector(const std::string& key);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Selector> selectors_;
};

// The presets, then the "selectors" object of the configuration: null
// switches a key off, "" and "*" select everything, other texts are field
// selectors ("cannot parse selector %s: %w"), other values fail with "%v is
// not a string".
Result<std::shared_ptr<FieldSelectors>> parseFieldSelectors(const plugin::Config& config);

// References to cut, by key.
using masks = std::map<std::string, std::vector<references::Reference>>;

// The "masks" object: key to a list of reference paths ("*" cuts every
// member); a path that does not parse is read in the legacy dotted form.
Result<masks> parseMasks(const plugin::Config& config);
// One mask: "*" or a reference path, else the legacy dotted form; the
// reference path's error when neither reads.
Result<references::Reference> parseMask(std::string text);
// The legacy dotted form: parts cut at "." and "/" outside quotes.
references::Reference oldParseMasks(std::string_view text);
// Deletes the references of every existing key of the resource from the
// content, in place; the first error ends it.
Error ApplyMasks(const masks& m, const std::string& group, const std::string& version, const std::string& resource,
                 json::Object& content);

// Namespace name to whether its objects are stored; "*" for the others.
using namespaceFilters = std::map<std::string, bool>;
Result<namespaceFilters> parseNamespaceFilters(const plugin::Config& config);
// The entry of the name, else of "*", else true. Cluster-scoped objects have the name "".
bool CheckNamespace(const namespaceFilters& filters, const std::string& ns);

// Deletes a reference path from an object (in place). A carried error is
// returned at once. With prune, objects and lists left empty on the way are
// removed too.
Error deleteInMap(const std::vector<references::Element>& path, const Error& carried, json::Object& object,
                  bool prune);
// The same for a list (path not empty).
Error deleteInSlice(const std::vector<references::Element>& path, json::Array& list, bool prune);

}  // namespace tarqo::resources
