#include "services/policies/v1/policy-index/policy_index.h"

#include <re2/re2.h>

#include <cctype>

namespace tarqo::policyindex {

namespace {

// Built once, on first use; never destroyed (matching may run at exit).
const re2::RE2& headerPattern() {
  static const re2::RE2* re = new re2::RE2(re2::StringPiece(kMetadataHeaderPattern.data(), kMetadataHeaderPattern.size()));
  return *re;
}

}  // namespace

std::optional<std::string> MatchMetadataHeader(std::string_view comment) {
  std::string name;
  if (!re2::RE2::PartialMatch(re2::StringPiece(comment.data(), comment.size()), headerPattern(), &name)) {
    return std::nullopt;
  }
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace tarqo::policyindex
