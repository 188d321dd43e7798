/*
 * Checks that MatchMetadataHeader takes the name out of a metadata comment's text and gives
 * nullopt for a text of any other form.
 */
#include "services/policies/v1/policy-index/policy_index.h"

#include <gtest/gtest.h>

namespace tarqo::policyindex {
namespace {

TEST(MetadataHeader, Matches) {
  struct Case {
    const char* comment;
    std::optional<std::string> name;
  };
  // The text is passed without its leading "#", and "Description" comes back in lower case.
  const Case cases[] = {
      {" METADATA: Description", "description"},
      {"METADATA:x", "x"},
      {"\tMETADATA:   a-b+c/d.e@f:g_1  ", "a-b+c/d.e@f:g_1"},
      {" metadata: x", std::nullopt},    // the keyword is upper case only
      {" METADATA: two words", std::nullopt},
      {" METADATA:", std::nullopt},
      {" METADATA: x!", std::nullopt},
      {" # METADATA: x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchMetadataHeader(c.comment), c.name) << c.comment;
}

}  // namespace
}  // namespace tarqo::policyindex
