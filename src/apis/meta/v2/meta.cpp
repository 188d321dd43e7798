#include "apis/meta/v2/meta.h"

#include "json/record.h"

namespace tarqo::apis::meta::v2 {

TARQO_JSON_DEFINE_FIELDS(ObjectMeta,
                         {"created_by", &T::CreatedBy, json::OmitEmpty},
                         {"created_through", &T::CreatedThrough, json::OmitEmpty},
                         {"created_at", &T::CreatedAt, json::OmitEmpty},
                         {"last_modified_by", &T::LastModifiedBy, json::OmitEmpty},
                         {"last_modified_through", &T::LastModifiedThrough, json::OmitEmpty},
                         {"last_modified_at", &T::LastModifiedAt, json::OmitEmpty});

ValueMap ObjectMeta::AsMap() const {
  ValueMap m;
  if (!CreatedBy.empty()) m.emplace("created_by", CreatedBy);
  if (!CreatedThrough.empty()) m.emplace("created_through", CreatedThrough);
  if (CreatedAt) m.emplace("created_at", *CreatedAt);
  if (!LastModifiedBy.empty()) m.emplace("last_modified_by", LastModifiedBy);
  if (!LastModifiedThrough.empty()) m.emplace("last_modified_through", LastModifiedThrough);
  if (LastModifiedAt) m.emplace("last_modified_at", *LastModifiedAt);
  return m;
}

ObjectMeta ObjectMeta::Update(const Principal* principal, const Time& now) const {
  std::string user, name;
  if (principal) {
    user = principal->User();
    name = principal->Name();
  }
  // The channel is named only when it is not the user itself.
  std::string through = name != user ? name : std::string();

  ObjectMeta m = *this;
  if (!m.CreatedAt) m.CreatedAt = now;
  if (m.CreatedBy.empty()) m.CreatedBy = user;
  if (m.CreatedThrough.empty()) m.CreatedThrough = through;
  m.LastModifiedAt = now;
  // Without a principal nobody is known to have made the change: the last
  // modifier stays as it was rather than being wiped.
  if (principal) {
    m.LastModifiedBy = user;
    m.LastModifiedThrough = through;
  }
  return m;
}

}  // namespace tarqo::apis::meta::v2
