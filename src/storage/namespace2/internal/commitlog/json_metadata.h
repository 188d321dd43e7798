// JsonMetadata: a file-metadata layer read from a JSON object.
#pragma once

#include <memory>

#include "json/value.h"
#include "storage/namespace2/fs/file.h"

namespace tarqo::namespace2::internal::commitlog {

class JsonMetadata : public fs::Metadata {
 public:
  explicit JsonMetadata(json::Object obj) : obj_(std::move(obj)) {}
  Error Unmarshal(fs::UnmarshalTarget& target) const override;
  Error UnmarshalValue(std::string_view key, fs::UnmarshalTarget& target) const override;
  // The member as a json::Json value.
  std::optional<std::any> Value(std::string_view key) const override;
  const json::Object& Object() const { return obj_; }

 private:
  json::Object obj_;
};

std::shared_ptr<JsonMetadata> NewJsonMetadata(json::Object obj);

}  // namespace tarqo::namespace2::internal::commitlog
