/*
 * Builds, compares and converts the token and secret records. Path patterns pass through
 * compileRegexes both when a token is made and when an update is prepared, so both report the same
 * errors. Compiled patterns are shared, immutable objects, so copies of a token share them, and
 * comparison and API output go back to the pattern text.
 */
#include "security/token.h"

#include <re2/re2.h>

#include <map>

#include "log/log.h"
#include "utils/sprintf.h"

namespace tarqo::security {

// All or nothing: the first bad pattern ends the call, and the patterns compiled before it are
// discarded.
Result<Regexes> compileRegexes(const std::vector<std::string>& patterns) {
  if (patterns.empty()) return Error::New("regexes must be non-empty");
  Regexes out;
  re2::RE2::Options opts;
  // RE2 logs bad patterns by default; here the returned error is the only report.
  opts.set_log_errors(false);
  for (const auto& p : patterns) {
    if (p.empty()) return Error::New(Sprintf("Empty path regex: '%s'", p));
    auto re = std::make_shared<const re2::RE2>(p, opts);
    if (!re->ok()) return Error::New(Sprintf("Invalid path regex: '%s'", p));
    out.push_back(std::move(re));
  }
  return out;
}

// The first failed check decides the error, and no token is assembled until all have passed. Zero
// uses is accepted. Expiry, the internal flag and the alert flag keep their defaults until the
// setters are called.
Result<Token> NewToken(std::string id, std::string description, std::string ttl, int64_t uses,
                       const std::vector<std::string>& regexes, std::string tenant,
                       apis::meta::v1::ObjectMeta metadata) {
  if (id.empty()) return Error::New("Invalid token id");
  if (ttl.empty()) return Error::New("Invalid token TTL");
  if (uses < 0) return Error::New("Invalid token uses");
  TARQO_ASSIGN_OR_RETURN(Regexes compiled, compileRegexes(regexes));
  if (tenant.empty()) return Error::New("Invalid tenant");
  Token t;
  t.tenant_ = std::move(tenant);
  t.id_ = std::move(id);
  t.description_ = std::move(description);
  t.ttl_ = std::move(ttl);
  t.uses_ = uses;
  t.regexes_ = std::move(compiled);
  t.metadata_ = std::move(metadata);
  return t;
}

std::string Token::String() const {
  return Sprintf("Token{id=%s, description=%s, ttl=%s, internal=%t}", id_, description_, ttl_, internal_);
}

// TTL, expiry and the alert flag take no part, so tokens that differ only in those are equal.
bool Token::Equal(const Context& ctx, const Token& other) const {
  log::Trace(ctx).Str("t", String()).Str("other", other.String()).Msg("Comparing tokens");
  if (tenant_ != other.tenant_ || id_ != other.id_ || description_ != other.description_ ||
      uses_ != other.uses_ || internal_ != other.internal_) {
    return false;
  }
  if (regexes_.size() != other.regexes_.size()) return false;
  std::map<std::string, int> counts;
  for (const auto& re : regexes_) counts[re->pattern()]++;
  for (const auto& re : other.regexes_) {
    // With equal sizes, a surplus on one side must show as a negative count. For {a, a, b} against
    // {a, b, b}, the counts start at a=2, b=1, and the second b takes its count to -1.
    if (--counts[re->pattern()] < 0) return false;
  }
  apis::meta::v1::ObjectMeta a = metadata_, b = other.metadata_;
  if (internal_ && other.internal_) {
    // Internal tokens are remade by the system; when they were made does not count.
    a.CreatedAt = b.CreatedAt = Time();
    a.LastModifiedAt = b.LastModifiedAt = Time();
  }
  return a.Equal(b);
}

apis::tokens::v1::Token Token::ToApiToken() const {
  apis::tokens::v1::Token t;
  // The prefix is seven characters long and is cut only at the start: "access/abc" becomes "abc",
  // while "abc" stays whole.
  t.Id = id_.rfind("access/", 0) == 0 ? id_.substr(7) : id_;
  t.Description = description_;
  t.Uses = uses_;
  t.TTL = ttl_;
  if (!expires_.IsZero()) t.Expires = expires_;
  for (const auto& re : regexes_) t.Paths.push_back(re->pattern());
  t.Metadata = metadata_;
  return t;
}

Error TokenUpdate::SetRegexes(const std::vector<std::string>& patterns) {
  // Compiles into a local first; a failure returns here, before the member is touched.
  TARQO_ASSIGN_OR_RETURN(security::Regexes compiled, compileRegexes(patterns));
  Regexes = std::move(compiled);
  return {};
}

bool Secret::Equal(const Secret& other) const {
  return id_ == other.id_ && name_ == other.name_ && description_ == other.description_ &&
         metadata_.Equal(other.metadata_) && secret_ == other.secret_;
}

}  // namespace tarqo::security
