/*
 * Splits an ARN at its first five colons and joins the parts again, so that String gives back the
 * text that Parse accepted.
 */
#include "awssdk/arn.h"

namespace awssdk::arn {

std::string ARN::String() const {
  return "arn:" + Partition + ":" + Service + ":" + Region + ":" + AccountID + ":" + Resource;
}

tarqo::Result<ARN> Parse(std::string_view text) {
  if (text.substr(0, 4) != "arn:") return tarqo::Error::New("arn: invalid prefix");
  std::string_view parts[6];
  size_t n = 0;
  // Stopping after five colons keeps the resource whole: "key/abc:def" stays one part. Empty
  // sections are accepted.
  while (n < 5) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) break;
    parts[n++] = text.substr(0, colon);
    text.remove_prefix(colon + 1);
  }
  if (n < 5) return tarqo::Error::New("arn: not enough sections");
  parts[5] = text;
  return ARN{std::string(parts[1]), std::string(parts[2]), std::string(parts[3]), std::string(parts[4]),
             std::string(parts[5])};
}

}  // namespace awssdk::arn
