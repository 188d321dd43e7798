// Amazon Resource Names: "arn:partition:service:region:account-id:resource".
#pragma once

#include <string>
#include <string_view>

#include "utils/ferrors/result.h"

namespace awssdk::arn {

struct ARN {
  std::string Partition;
  std::string Service;
  std::string Region;
  std::string AccountID;
  std::string Resource;  // may hold further colons
  std::string String() const;
};

// Errors "arn: invalid prefix" and "arn: not enough sections".
tarqo::Result<ARN> Parse(std::string_view text);

}  // namespace awssdk::arn
