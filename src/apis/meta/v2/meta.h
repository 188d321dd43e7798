// Object metadata of the versioned policy store: who created and last
// changed a stored object, through which channel, and when.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "json/record_decl.h"
#include "utils/time.h"

namespace tarqo::apis::meta::v2 {

// The caller of a change. The security context's principal implements it.
class Principal {
 public:
  virtual ~Principal() = default;
  virtual std::string Name() const = 0;  // the principal's own name
  virtual std::string Tenant() const = 0;
  virtual std::string User() const = 0;  // the user name
};

// A map from key to a text or a Time, as the store keeps metadata.
using ValueMap = std::map<std::string, std::any, std::less<>>;

// Every key is left out when empty.
struct ObjectMeta {
  std::string CreatedBy;
  std::string CreatedThrough;
  std::optional<Time> CreatedAt;
  std::string LastModifiedBy;
  std::string LastModifiedThrough;
  std::optional<Time> LastModifiedAt;

  // The set fields only, under their JSON keys: the four texts (std::string)
  // when not empty, the two times (Time) when present.
  ValueMap AsMap() const;

  // A copy stamped with a change made by `principal` (may be null) at `now`:
  // the created fields are filled where still empty; the last-modified time
  // is renewed, and with a principal the last-modified user and channel are
  // restamped too, so that they always name whoever made the latest change.
  // The channel is the principal's name when it differs from its user, else
  // empty.
  ObjectMeta Update(const Principal* principal, const Time& now) const;

  // Equal texts, and times that are both absent or the same instant.
  bool operator==(const ObjectMeta& o) const = default;
};
TARQO_JSON_DECLARE_FIELDS(ObjectMeta);

}  // namespace tarqo::apis::meta::v2
