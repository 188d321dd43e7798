// The policy index of the first policy store version: only the header of
// rule metadata comment blocks is kept here, shared with the versioned store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarqo::policyindex {

// The header of a metadata block, matched against the text of one comment
// (after its "#"): the upper-case keyword "METADATA:", then a name of letters,
// digits and "_-+/.@:" in any case, blanks around both.
inline constexpr std::string_view kMetadataHeaderPattern = R"(^\s*METADATA:\s*((?i)[\w-+/.@:]+)\s*$)";

// The lower-cased name when the comment text is a header, else nothing.
std::optional<std::string> MatchMetadataHeader(std::string_view comment);

}  // namespace tarqo::policyindex
