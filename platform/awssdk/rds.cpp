/*
 * Produces a database login token by presigning a "connect" URL and cutting off its scheme.
 */
#include "awssdk/rds.h"

#include "awssdk/v4/signer.h"
#include "nethttp/url.h"

namespace awssdk::rdsutils {

Result<std::string> BuildAuthToken(const Context& ctx, const std::string& endpoint, const std::string& region,
                                   const std::string& dbUser, const std::shared_ptr<Credentials>& creds) {
  std::string raw = endpoint.find("://") == std::string::npos ? "https://" + endpoint : endpoint;
  auto u = nethttp::ParseURL(raw);
  if (!u.ok()) return u.error();
  if (!creds) return Error::New("no credentials to sign the database token with");
  auto v = creds->Get(ctx);
  if (!v.ok()) return v.error();
  nethttp::Values q;
  q.Set("Action", "connect");
  q.Set("DBUser", dbUser);
  // The query must be in place before Presign, because the signature covers it.
  u->rawQuery = q.Encode();
  std::string url = v4::Presign(*u, v4::Credentials{v->AccessKeyID, v->SecretAccessKey, v->SessionToken}, "rds-db",
                                region, 900, Now().Unix());
  // Removed only after signing; the rest of the URL stays exactly as signed.
  for (const char* scheme : {"https://", "http://"}) {
    if (url.rfind(scheme, 0) == 0) return url.substr(std::string(scheme).size());
  }
  return url;
}

}  // namespace awssdk::rdsutils
