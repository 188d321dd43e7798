/*
 * Classifies repository URLs with regular expressions and splits the scp-like form into its named
 * parts. The functions share one set of expressions, which Exprs builds at the first call; Init
 * only brings that moment forward.
 */
#include "git/url/url.h"

#include <re2/re2.h>

namespace tarqo::git::url {
namespace {

struct Expressions {
  re2::RE2 schemeHead{R"re(^[^:]+://)re"};
  re2::RE2 scpLike{
      R"re(^(?:(?P<user>[^@]+)@)?(?P<host>[^:\s]+):(?:(?P<port>[0-9]{1,5})(?:\/|:))?(?P<path>[^\\].*\/[^\\].*)$)re"};
  re2::RE2 http{R"re(^https?://([^:/]+(?::\d+)?)(/.+?)$)re"};
};

// Built on first use and never destroyed, so that no exit-time order matters.
const Expressions& Exprs() {
  static const Expressions* e = new Expressions();
  return *e;
}

}  // namespace

void Init() { (void)Exprs(); }

bool IsSSH(std::string_view url) {
  const Expressions& e = Exprs();
  re2::StringPiece text(url.data(), url.size());
  return !re2::RE2::PartialMatch(text, e.schemeHead) && re2::RE2::PartialMatch(text, e.scpLike);
}

ScpLikeComponents FindScpLikeComponents(std::string_view url) {
  const re2::RE2& re = Exprs().scpLike;
  ScpLikeComponents out;
  const int n = re.NumberOfCapturingGroups();
  // Slot 0 holds the whole match, so there is one slot more than there are groups, and a group's
  // index addresses its slot directly.
  std::vector<re2::StringPiece> groups(n + 1);
  if (!re.Match(re2::StringPiece(url.data(), url.size()), 0, url.size(), re2::RE2::UNANCHORED,
                groups.data(), n + 1)) {
    return out;
  }
  for (const auto& [name, index] : re.NamedCapturingGroups()) {
    const re2::StringPiece& g = groups[index];
    std::string value = g.data() ? std::string(g.data(), g.size()) : std::string();
    if (name == "user") out.user = std::move(value);
    else if (name == "host") out.host = std::move(value);
    else if (name == "port") out.port = std::move(value);
    else if (name == "path") out.path = std::move(value);
  }
  return out;
}

bool IsHTTP(std::string_view url) {
  return re2::RE2::PartialMatch(re2::StringPiece(url.data(), url.size()), Exprs().http);
}

}  // namespace tarqo::git::url
