/*
 * Decides whether git repository settings may be used by a system or stack, and turns such
 * settings into a login method. Validate runs its checks in a fixed order and stops at the first
 * error; it fills in and trims Reference and Path before the last check compares them with the
 * settings already in use. GetAuthMethod does not rely on Validate having run: it looks at the
 * kind of URL again and fetches the secrets through the getter. In both, the URL alone picks
 * between SSH and HTTP credentials.
 */
#include "apis/git/v1/checks.h"

#include "features/table.h"
#include "git/url/url.h"
#include "http/errors.h"
#include "log/log.h"
#include "net-egress-filters/filters.h"
#include "utils/sprintf.h"

namespace tarqo::apis::git::v1 {

namespace {

bool HasPrefix(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// "/a/b/" has its first other character at 1 and its last at 3, so substr(1, 3) gives "a/b". Text
// of slashes alone must return early, because substr throws when it starts at npos.
std::string TrimSlashes(std::string s) {
  size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('/');
  return s.substr(b, e - b + 1);
}

// Looks only at the credentials that fit the URL, so an SSH URL with just HTTP credentials is
// reported as missing SSH credentials.
Error validateURLCredentialsCombination(const GitRepoConfig& c, const std::string& owner) {
  if (tarqo::git::url::IsSSH(c.URL)) {
    if (!c.SSHCredentials || c.SSHCredentials->PrivateKey.empty()) return Error::New("missing ssh credentials");
    // Another system's or stack's secret is refused, not only logged.
    if (conflictingCredentials(c.SSHCredentials->PrivateKey, owner)) {
      return http::InvalidParamErrorf("Conflicting git SSH credentials detecting for system %s: %s", owner,
                                      c.SSHCredentials->PrivateKey);
    }
    return {};
  }
  if (!tarqo::git::url::IsHTTP(c.URL)) return Error::New("invalid source control url for repository");
  if (c.Credentials.empty()) return Error::New("missing http credentials");
  if (conflictingCredentials(c.Credentials, owner)) {
    return http::InvalidParamErrorf("Conflicting git HTTP credentials detecting for system %s: %s", owner,
                                    c.Credentials);
  }
  return {};
}

Error repoParametersAreUnique(const GitRepoConfig& c, const Context& ctx,
                              tarqo::git::status::GitSyncStatusAccess* access, const std::string& owner) {
  // Tested before the access pointer, so callers may pass null while duplicates are allowed.
  if (features::ALLOW_DUPLICATE_GIT_CONFIG().V(ctx)) return {};
  if (!access) return Error::New("invalid git status access");
  auto statuses = access->List(ctx);
  if (!statuses.ok()) return statuses.error();
  for (const auto& [id, s] : *statuses) {
    const auto& con = s.Consumer;
    // Only entries of other systems count; a stack with the same settings does not block, nor does
    // the owner's own entry.
    if (con.EntityId != owner && con.EntityType == "systems" && sameRepo(s.RepoURL, c.URL) &&
        con.Reference == c.Reference && con.Commit == c.Commit && samePath(con.Path, c.Path)) {
      // Drops the plural ending for the message: "systems" becomes "system".
      std::string type = con.EntityType.substr(0, con.EntityType.size() - 1);
      return Errorf(
          "the combination of url, branch, commit-sha and path must be unique across all git repos (except stacks "
          "which can have the same configuration as other stacks). This configuration is already in use by %s/%s",
          type, con.EntityId);
    }
  }
  return {};
}

// Takes the full 40 digits in either case; a shortened hash is refused.
bool IsCommitHash(const std::string& s) {
  if (s.size() != 40) return false;
  for (char ch : s) {
    // The cast matters because isxdigit is undefined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

}  // namespace

// For owner "sys1", "systems/other/creds" and "stacks/st9/key" conflict, while a plain "creds"
// lies under neither prefix and passes.
bool conflictingCredentials(const std::string& id, const std::string& owner) {
  if (HasPrefix(id, "systems/") && !HasPrefix(id, "systems/" + owner)) return true;
  if (HasPrefix(id, "stacks/") && !HasPrefix(id, "stacks/" + owner)) return true;
  return false;
}

bool sameRepo(std::string a, std::string b) {
  auto strip = [](std::string& s) {
    // The size test keeps the subtraction from wrapping on short text. One ".git" is removed at
    // most.
    if (s.size() >= 4 && s.compare(s.size() - 4, 4, ".git") == 0) s.resize(s.size() - 4);
  };
  strip(a);
  strip(b);
  return a == b;
}

bool samePath(std::string a, std::string b) {
  // Forgives a single trailing slash, so "policies/" equals "policies". The empty test is needed
  // because pop_back on an empty string is undefined.
  if (!a.empty() && a.back() == '/') a.pop_back();
  if (!b.empty() && b.back() == '/') b.pop_back();
  return a == b;
}

Error Validate(GitRepoConfig* c, const Context& ctx, tarqo::git::status::GitSyncStatusAccess* access,
               const std::string& owner) {
  if (!c) return Error::New("source control configuration can't be nil");
  if (Error err = egress::CheckFromFeatureFlags(ctx, c->URL)) return err;
  // Has to come before the credentials check, which looks at one kind only and would not notice
  // the other.
  if (!c->Credentials.empty() && c->SSHCredentials) {
    return Error::New("only one auth method can be configured at one time");
  }
  if (Error err = validateURLCredentialsCombination(*c, owner)) return err;
  if (!c->Commit.empty() && !IsCommitHash(c->Commit)) return Error::New("invalid commit hash");
  if (!c->Reference.empty() && !c->Commit.empty()) {
    return Error::New("invalid reference, reference and commit cannot be set simultaneously");
  }
  // A config pinned to a commit keeps its empty Reference.
  if (c->Reference.empty() && c->Commit.empty()) c->Reference = "refs/heads/main";
  // Trimming comes before the uniqueness check so that it compares the normalised values. If that
  // check fails, the caller's config has already been changed.
  c->Reference = TrimSlashes(c->Reference);
  c->Path = TrimSlashes(c->Path);
  return repoParametersAreUnique(*c, ctx, access, owner);
}

Result<std::shared_ptr<tarqo::git::AuthMethod>> GetAuthMethod(const GitRepoConfig& c, const Context& ctx,
                                                              const std::string& tenant,
                                                              const NonNilSecretGetter& getter) {
  // Calling an empty std::function would throw, so it becomes an ordinary error.
  if (!getter) return Error::New("invalid secret access");
  if (tarqo::git::url::IsSSH(c.URL)) {
    if (!c.SSHCredentials) return Error::New("missing ssh credentials");
    auto key = getter(ctx, tenant, c.SSHCredentials->PrivateKey);
    if (!key.ok()) return key.error();
    std::string passphrase;
    // Without a passphrase name there is no second lookup, and the key is opened with an empty
    // passphrase.
    if (!c.SSHCredentials->Passphrase.empty()) {
      auto pass = getter(ctx, tenant, c.SSHCredentials->Passphrase);
      if (!pass.ok()) return pass.error();
      passphrase = pass->Value;
    }
    auto auth = tarqo::git::NewSSHAuth(ctx, key->Value, passphrase);
    if (!auth.ok()) return auth.error();
    return std::shared_ptr<tarqo::git::AuthMethod>(*auth);
  }
  // Checked before the lookup, so an unsupported URL fetches no secret.
  if (!tarqo::git::url::IsHTTP(c.URL)) return Error::New("invalid source control url for repository");
  auto secret = getter(ctx, tenant, c.Credentials);
  if (!secret.ok()) return secret.error();
  return std::shared_ptr<tarqo::git::AuthMethod>(
      tarqo::git::NewHTTPTenantAuth(secret->Username, secret->Value, tenant));
}

}  // namespace tarqo::apis::git::v1
