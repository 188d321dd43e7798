// The evaluation revision: the sequence of every legacy namespace log an
// evaluation read, and the revision of every policy root the versioned loader
// read, printed as one opaque token.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/namespace/namespace.h"

namespace tarqo::eval {

struct Revision {
  // JSON "ns1", always written (null when absent).
  std::optional<std::map<std::string, int64_t>> Ns1;
  // JSON "ns2", left out when absent or empty.
  std::optional<std::map<std::string, std::string>> Ns2;

  // The record as compact JSON (keys ascending) in unpadded URL-safe base64.
  std::string String() const;
  // New maps with the same entries (absent ones become empty).
  Revision Copy() const;
  // A copy without the names, from both maps.
  Revision Exclude(const std::vector<std::string>& names) const;
  // A copy keeping the entries whose name keep answers yes for.
  Revision Filter(const std::function<bool(const std::string&)>& keep) const;
  // Map by map: one side absent gives the other's; else this one's entries
  // with the other's over them.
  Revision Merge(const Revision& other) const;
  // The Ns1 entries as a legacy revision, by log name.
  ns::Revision NamespaceRevision() const;
  bool Empty() const;
  // The JSON text.
  std::string JSON() const;
};

}  // namespace tarqo::eval
