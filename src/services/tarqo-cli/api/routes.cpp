// The route methods of Client: one per service route the tool uses.
#include <algorithm>
#include <cctype>

#include "apis/git/v1/git.h"
#include "apis/logreplay/v1/logreplay.h"
#include "apis/secrets/v1/secrets.h"
#include "apis/stacks/v1/stacks.h"
#include "apis/systems/v1/systems.h"
#include "apis/tokens/v1/tokens.h"
#include "apis/users/v1/users.h"
#include "json/decode.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/api/inputs.h"
#include "utils/sprintf.h"

namespace tarqo::api {

namespace {

// Turns ids, flags and input structs into HTTP requests to the service and returns the answer
// text, or just an error where the answer is not needed. A method escapes ids into route parts
// with Segment or Segments, encodes its body if it has one, and then sends through Call,
// CallBinary, or newRequest followed by DoRequestWithDebugMask. A refused id or a failed encoding
// therefore ends the method before anything is sent. CreateToken is the one that also decodes its
// answer. BadSegment is the check behind both escapers: percent-encoding leaves dots alone, so "."
// and ".." would survive it and could shift the route.
bool BadSegment(std::string_view s) { return s.empty() || s == "." || s == ".."; }

// An id given by a user as one path segment: "/" and everything else that
// could change the route is percent-encoded.
Result<std::string> Segment(std::string_view id) {
  // The check has to run on the raw id. An id such as "a/b" passes and becomes the single part
  // "a%2Fb", so it can't reach a deeper route.
  if (BadSegment(id)) return Errorf("invalid path segment %q", id);
  return nethttp::PathEscape(id);
}

// A hierarchical id (token and secret ids, policy, data and bundle paths): each
// "/"-separated part encoded on its own. Slashes at either end carry
// nothing; an empty part inside, "." and ".." are refused.
Result<std::string> Segments(std::string_view path) {
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Trimming comes first, so "/" and "///" end here just like an empty path. Callers for which an
  // empty path means the whole collection must test for it before calling.
  if (p.empty()) return Errorf("invalid path %q", path);
  std::string out;
  // For "/a/b/" the trimmed text is "a/b": the first round appends "a" and drops "a/", the second
  // finds no slash, appends "b" and stops, giving "a/b". For "a//b" the second round sees "/b",
  // takes an empty part and fails.
  while (true) {
    size_t slash = p.find('/');
    // When no slash is left, find returns npos and substr(0, npos) takes the whole rest, so the
    // last part needs no separate handling.
    std::string_view part = p.substr(0, slash);
    if (BadSegment(part)) return Errorf("invalid path segment %q in %q", part, path);
    if (!out.empty()) out += '/';
    // Parts are escaped one at a time because escaping the joined path would also encode the
    // slashes that separate them.
    out += nethttp::PathEscape(part);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

// Shared wording for a refused route part, for example "failed to parse GET bundles URL: "
// followed by the cause. The cause is wrapped with %w, so it stays reachable through the new
// error.
Error ParseFailed(std::string_view method, std::string_view noun, const Error& cause) {
  return Errorf("failed to parse %s %s URL: %w", method, noun, cause);
}

// Drops the answer text for methods that report only success or failure; a default Error stands
// for success.
Error OnlyError(const Result<std::string>& r) { return r.ok() ? Error() : r.error(); }

std::string LowerASCII(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Body of the decision log query. Empty fields are left out of the JSON, so a filter the user did
// not give is absent rather than sent as an empty string.
struct PostLogBody {
  std::string System;
  std::string ResultKind;
  std::string Search;
};
TARQO_JSON_FIELDS(PostLogBody, {"system", &T::System, json::OmitEmpty},
                  {"result_kind", &T::ResultKind, json::OmitEmpty}, {"search", &T::Search, json::OmitEmpty});

// Wraps the input one level deep, so the service receives it under the key "primary" instead of at
// the top of the body.
struct ActivateBundleBody {
  ActivateBundleInput Primary;
};
TARQO_JSON_FIELDS(ActivateBundleBody, {"primary", &T::Primary});

// Both fields are written even when empty, so a policy without modules still sends a "modules"
// entry.
struct PolicyBody {
  std::string Language;
  std::map<std::string, std::string> Modules;
};
TARQO_JSON_FIELDS(PolicyBody, {"language", &T::Language}, {"modules", &T::Modules});

}  // namespace

// Builds the route (a failure of a route part reads "failed to parse %s %s
// URL: %w") and evaluates to the escaped part.
#define TARQO_ROUTE_PART(var, expr, method, noun)            \
  std::string var;                                           \
  {                                                          \
    auto part_ = (expr);                                     \
    if (!part_.ok()) return ParseFailed(method, noun, part_.error()); \
    var = std::move(*part_);                                 \
  }

// Counterpart of Call for bundle and package transfers. The body travels as raw bytes with the
// content type the caller names, and wantJSON tells Send whether a JSON answer is expected.
// Failures are wrapped with method and noun, worded differently for building the request and for
// sending it.
Result<std::string> Client::CallBinary(std::string_view method, std::string_view noun, std::string_view path,
                                       std::optional<std::string> body, std::string_view contentType,
                                       const nethttp::Header& extraHeaders, bool wantJSON) const {
  std::unique_ptr<nethttp::ReadCloser> reader;
  // Without a body the reader stays null, as in the downloads. An empty string that is present
  // still gets a reader, so nullopt and "" are not the same here.
  if (body) reader = nethttp::NewBytesReader(std::move(*body));
  auto req = NewBinaryRequest(method, path, std::move(reader), contentType);
  if (!req.ok()) return Errorf("failed to create %s %s request: %w", method, noun, req.error());
  for (const auto& [k, vs] : extraHeaders) req->header.SetValues(k, vs);
  // Archives are not written into the trace: it shows the method and the URL.
  req->getBody = nullptr;
  auto answer = Send(*req, {}, wantJSON);
  if (!answer.ok()) return Errorf("http %s %s request failed: %w", method, noun, answer.error());
  return answer;
}

// ---- bundles ----

Result<std::string> Client::ListBundles(std::string_view system) const {
  // On a refused id the macro returns from the whole method, not just from its own block. It
  // returns an Error, which works both in methods returning Error and in those returning Result.
  TARQO_ROUTE_PART(sys, Segment(system), "GET", "bundles");
  return Call("GET", "bundles", "v1/systems/" + sys + "/bundles");
}

Result<std::string> Client::DownloadSystemsBundle(std::string_view system, std::string_view bundleId,
                                                  int64_t version) const {
  TARQO_ROUTE_PART(sys, Segment(system), "GET", "bundles");
  TARQO_ROUTE_PART(bundle, Segment(bundleId), "GET", "bundles");
  // With system "s1", bundle "b1" and version 3 the route is "v1/systems/s1/bundles/b1/3/bundle".
  // Both ids are single segments, so a slash in either is encoded.
  return CallBinary("GET", "bundles", Sprintf("v1/systems/%s/bundles/%s/%d/bundle", sys, bundle, version),
                    std::nullopt, "");
}

// Takes a whole bundle path, whose slashes remain separators, where DownloadSystemsBundle builds
// its route from separate ids.
Result<std::string> Client::DownloadBundle(std::string_view path) const {
  TARQO_ROUTE_PART(p, Segments(path), "GET", "bundles");
  return CallBinary("GET", "bundles", "v1/bundles/" + p, std::nullopt, "");
}

// The target goes into the route and the source into the body. Both are plain string views, so
// swapping them at a call site compiles and copies the other way round.
Result<std::string> Client::CopyBundleTo(std::string_view targetSystem, std::string_view sourceSystem,
                                         int64_t version) const {
  TARQO_ROUTE_PART(sys, Segment(targetSystem), "POST", "bundles");
  auto body = EncodeBody(CopyBundleInput{std::string(sourceSystem), version});
  if (!body.ok()) return Errorf("failed to create %s %s request: %w", "POST", "bundles", body.error());
  return Call("POST", "bundles", "v1/systems/" + sys + "/bundles", *body);
}

Result<std::string> Client::ActivateBundle(std::string_view system, std::string_view policyType,
                                           std::string_view revision, int64_t version) const {
  TARQO_ROUTE_PART(sys, Segment(system), "PUT", "bundle-deploy");
  // The inner struct is filled by position. Policy type and revision are both strings, so a change
  // to the field order of ActivateBundleInput would mix them up without a compile error.
  auto body = EncodeBody(
      ActivateBundleBody{ActivateBundleInput{std::string(policyType), std::string(revision), version}});
  if (!body.ok()) return Errorf("failed to create %s %s request: %w", "PUT", "bundle-deploy", body.error());
  return Call("PUT", "bundle-deploy", "v1/systems/" + sys + "/bundle-deploy", *body);
}

Result<std::string> Client::GetActiveBundles(std::string_view system) const {
  TARQO_ROUTE_PART(sys, Segment(system), "GET", "bundle-deploy");
  return Call("GET", "bundle-deploy", "v1/systems/" + sys + "/bundle-deploy");
}

// ---- data, decisions, policies ----

Result<std::string> Client::GetData(std::string_view path, bool test) const {
  std::string route = "v1/data";
  // Only an empty path reads the data root. A path of "/" goes to Segments, which refuses it.
  if (!path.empty()) {
    auto p = Segments(path);
    if (!p.ok()) return Errorf("failed to parse path %q: %w", "v1/data/" + std::string(path), p.error());
    route += "/" + *p;
  }
  // The query is added after escaping; inside a path part the "?" would be encoded and lose its
  // meaning.
  if (test) route += "?test=true";
  auto req = newRequest("GET", route);
  if (!req.ok()) return Errorf("failed to build get data request: %w", req.error());
  auto answer = DoRequestWithDebugMask(*req);
  if (!answer.ok()) return Errorf("get data http request failed: %w", answer.error());
  return answer;
}

Result<std::string> Client::PostLog(const GetLogInput& in) const {
  std::string kinds;
  // Joins the kinds with commas and no trailing one: "Allowed" and "Denied" are sent as
  // "allowed,denied" once lowered. An empty list gives an empty string, which OmitEmpty then drops
  // from the body.
  for (size_t i = 0; i < in.ResultKinds.size(); i++) {
    if (i) kinds += ',';
    kinds += in.ResultKinds[i];
  }
  auto body = EncodeBody(PostLogBody{in.SystemID, LowerASCII(kinds), in.Search});
  if (!body.ok()) return Errorf("failed to create %s %s request: %w", "POST", "log", body.error());
  return Call("POST", "log", "v1/decisions", *body);
}

Result<std::string> Client::LogReplay(const apis::logreplay::v1::ReplayRequest& req) const {
  auto body = EncodeBody(req);
  if (!body.ok()) return Errorf("failed to create %s %s request: %w", "POST", "logreplay", body.error());
  return Call("POST", "logreplay", "v1/logreplay", *body);
}

Result<std::string> Client::GetPolicies(std::string_view metadataKind, std::string_view path) const {
  std::string route = "v1/policies";
  if (!path.empty()) {
    TARQO_ROUTE_PART(p, Segments(path), "GET", "policies");
    route += "/" + p;
  }
  // The path and the metadata filter are independent, so any combination is valid. The value
  // passes through Values because characters such as "&" would otherwise break up the query.
  if (!metadataKind.empty()) {
    nethttp::Values q;
    q.Set("metadata", std::string(metadataKind));
    route += "?" + q.Encode();
  }
  return Call("GET", "policies", route);
}

Result<std::string> Client::PutSystemPolicy(std::string_view system, std::string_view name,
                                            const std::map<std::string, std::string>& modules) const {
  TARQO_ROUTE_PART(sys, Segment(system), "PUT", "policy");
  // The system is one segment, but the policy name may be hierarchical: system "s1" and name "a/b"
  // give "v1/policies/systems/s1/a/b".
  TARQO_ROUTE_PART(policy, Segments(name), "PUT", "policy");
  auto body = EncodeBody(PolicyBody{"rego", modules});
  if (!body.ok()) return Errorf("failed to create %s %s request: %w", "PUT", "policy", body.error());
  return Call("PUT", "policy", "v1/policies/systems/" + sys + "/" + policy, *body);
}

// ---- secrets, stacks ----

Error Client::DeleteSecret(std::string_view id) const {
  TARQO_ROUTE_PART(secret, Segments(id), "DELETE", "secret");
  return OnlyError(Call("DELETE", "secret", "v1/secrets/" + secret));
}

Error Client::CreateSecret(std::string_view id, std::string_view name, std::string_view description,
                           std::string_view secret) const {
  TARQO_ROUTE_PART(sec, Segments(id), "PUT", "secrets");
  apis::secrets::v1::SecretsPutRequest req;
  req.SecretBase.Name = name;
  req.SecretBase.Description = description;
  req.Secret = std::string(secret);
  auto body = EncodeBody(req);
  if (!body.ok()) return Errorf("failed to create %s %s request: %w", "PUT", "secrets", body.error());
  // Besides the body, Call is given the name of the field holding the secret value, as CreateUser
  // does for its two passwords.
  return OnlyError(Call("PUT", "secrets", "v1/secrets/" + sec, *body, {"secret"}));
}

Result<std::string> Client::GetStack(std::string_view id) const {
  // Must come before the Segment check, which refuses an empty id; here an empty id means listing
  // the stacks.
  if (id.empty()) return Call("GET", "stacks", "v1/stacks");
  TARQO_ROUTE_PART(stack, Segment(id), "GET", "stacks");
  return Call("GET", "stacks", "v1/stacks/" + stack);
}

Result<std::string> Client::CreateStack(std::string_view name, std::string_view type, std::string_view description,
                                        bool readOnly, const json::Object& typeParameters,
                                        const std::optional<apis::stacks::v1::SourceControlConfig>& sourceControl) const {
  apis::stacks::v1::StackParameters params;
  params.Name = name;
  params.Type = type;
  params.Description = description;
  params.ReadOnly = readOnly;
  params.TypeParameters = typeParameters;
  // Passed on as an optional, so a stack without source control leaves the field unset instead of
  // carrying a blank configuration.
  params.SourceControl = sourceControl;
  auto body = EncodeBody(params);
  if (!body.ok()) return Errorf("failed to create %s %s request: %w", "POST", "stacks", body.error());
  return Call("POST", "stacks", "v1/stacks", *body);
}

// Has no branch for an empty id, unlike GetStack: Segment refuses it, so a DELETE never goes to
// the bare collection route.
Error Client::DeleteStack(std::string_view id) const {
  TARQO_ROUTE_PART(stack, Segment(id), "DELETE", "stacks");
  return OnlyError(Call("DELETE", "stacks", "v1/stacks/" + stack));
}

// ---- system types ----

Result<std::string> Client::CreateSystemType(std::string package, bool overwrite) const {
  nethttp::Header extra;
  // In HTTP, "If-None-Match: *" makes the request conditional on nothing existing yet at the
  // target. With overwrite set the header is left out and the upload is unconditional.
  if (!overwrite) extra.Set("If-None-Match", "*");
  // The package goes up as it is; the answer is the type's record.
  return CallBinary("POST", "system-types", "v1/system-types", std::move(package), "application/gzip", extra,
                    /*wantJSON=*/true);
}

Result<std::string> Client::GetSystemTypes(std::string_view name, bool all) const {
  // The all flag matters only for the listing; with a name given it has no effect.
  if (name.empty()) return Call("GET", "system-types", all ? "v1/system-types?all=true" : "v1/system-types");
  TARQO_ROUTE_PART(type, Segment(name), "GET", "system-types");
  return Call("GET", "system-types", "v1/system-types/" + type);
}

Result<std::string> Client::DownloadSystemType(std::string_view name) const {
  TARQO_ROUTE_PART(type, Segment(name), "GET", "system-types");
  // "?package" is a query key without a value that asks for the archive, where GetSystemTypes uses
  // the same path for the record.
  return CallBinary("GET", "system-types", "v1/system-types/" + type + "?package", std::nullopt, "");
}

// Goes through newRequest directly, so a failed send returns the error from DoRequestWithDebugMask
// without a further prefix. A refused name is reported as a failure to create the request, not to
// parse the URL.
Error Client::DeleteSystemType(std::string_view name) const {
  auto type = Segment(name);
  if (!type.ok()) return Errorf("failed to create %s %s request: %w", "DELETE", "system-type", type.error());
  auto req = newRequest("DELETE", "v1/system-types/" + *type);
  if (!req.ok()) return Errorf("failed to create %s %s request: %w", "DELETE", "system-type", req.error());
  return OnlyError(DoRequestWithDebugMask(*req));
}

// ---- systems ----

Result<std::string> Client::CreateSystem(const CreateSystemInput& in) const {
  auto body = EncodeBody(in);
  if (!body.ok()) return Errorf("failed to create %s %s request: %w", "POST", "systems", body.error());
  return Call("POST", "systems", "v1/systems", *body);
}

Result<std::string> Client::GetSystem(std::string_view id, bool compact) const {
  // As with stacks, an empty id lists the systems, and compact applies only then.
  if (id.empty()) return Call("GET", "systems", compact ? "v1/systems?compact=true" : "v1/systems");
  TARQO_ROUTE_PART(sys, Segment(id), "GET", "systems");
  return Call("GET", "systems", "v1/systems/" + sys);
}

Result<std::string> Client::ListSystems(std::string_view name, std::string_view type, bool compact,
                                        bool noDataSources, bool noPolicies, bool noMigrationHistory,
                                        bool noMigrations) const {
  // The no... flags are inverted on the wire: noPolicies becomes "policies=false". A flag that is
  // off adds no parameter at all, which leaves the choice to the service's default. With compact
  // and noPolicies set, the query holds just "compact=true" and "policies=false".
  nethttp::Values q;
  if (!name.empty()) q.Set("name", std::string(name));
  if (!type.empty()) q.Set("type", std::string(type));
  if (compact) q.Set("compact", "true");
  if (noDataSources) q.Set("datasources", "false");
  if (noPolicies) q.Set("policies", "false");
  if (noMigrationHistory) q.Set("migration_history", "false");
  if (noMigrations) q.Set("migrations", "false");
  std::string route = "v1/systems";
  if (!q.empty()) route += "?" + q.Encode();
  return Call("GET", "systems", route);
}

// The body is sent exactly as given, without EncodeBody, so the caller must pass text that is
// already encoded.
Error Client::UpdateSystem(std::string_view id, const std::string& body) const {
  TARQO_ROUTE_PART(sys, Segment(id), "PUT", "systems");
  return OnlyError(Call("PUT", "systems", "v1/systems/" + sys, body));
}

// Always asks for a recursive delete; callers get no way to turn that off. The answer is returned,
// unlike in the other delete methods.
Result<std::string> Client::DeleteSystem(std::string_view id) const {
  TARQO_ROUTE_PART(sys, Segment(id), "DELETE", "systems");
  return Call("DELETE", "systems", "v1/systems/" + sys + "?recursive=true");
}

// The verdict is carried by the error alone: an answer without an error counts as valid, and its
// text is dropped.
Error Client::ValidateSourceControl(const apis::git::v1::GitRepoConfig& config) const {
  constexpr const char* kNoun = "systems/source-control/verify-config";
  auto body = EncodeBody(config);
  if (!body.ok()) return Errorf("failed to create %s %s request: %w", "POST", kNoun, body.error());
  auto req = newRequest("POST", "v1/systems/source-control/verify-config", *body);
  if (!req.ok()) return Errorf("failed to create %s %s request: %w", "POST", kNoun, req.error());
  return OnlyError(DoRequestWithDebugMask(*req));
}

Result<std::string> Client::GetInstructions(std::string_view system) const {
  TARQO_ROUTE_PART(sys, Segment(system), "GET", "systems instructions");
  return Call("GET", "systems instructions", "v1/systems/" + sys + "/instructions");
}

// ---- timeseries ----

Result<std::string> Client::GetTimeseries(const GetTimeseriesInput& in) const {
  // The type selects the route as a single segment, while the whole input struct is handed to
  // EncodeBody.
  TARQO_ROUTE_PART(type, Segment(in.Type), "POST", "timeseries");
  auto body = EncodeBody(in);
  if (!body.ok()) return Errorf("failed to create %s %s request: %w", "POST", "timeseries", body.error());
  return Call("POST", "timeseries", "v1/timeseries/" + type, *body);
}

// ---- tokens ----

Result<std::string> Client::ListTokens() const { return Call("GET", "tokens", "v1/tokens"); }

Result<std::string> Client::GetToken(std::string_view id) const {
  TARQO_ROUTE_PART(token, Segments(id), "GET", "tokens");
  return Call("GET", "tokens", "v1/tokens/" + token);
}

Error Client::DeleteToken(std::string_view id) const {
  TARQO_ROUTE_PART(token, Segments(id), "DELETE", "tokens");
  return OnlyError(Call("DELETE", "tokens", "v1/tokens/" + token));
}

Result<std::string> Client::CreateToken(const apis::tokens::v1::Token& token) const {
  // The id in the route comes from the token itself, so the route and the encoded token cannot
  // disagree. Token ids may be hierarchical and keep their slashes.
  TARQO_ROUTE_PART(id, Segments(token.Id), "PUT", "tokens");
  auto body = EncodeBody(token);
  if (!body.ok()) return Errorf("failed to create %s %s request: %w", "PUT", "tokens", body.error());
  TARQO_ASSIGN_OR_RETURN(std::string answer, Call("PUT", "tokens", "v1/tokens/" + id, *body));
  apis::tokens::v1::TokensPutResponse resp;
  if (Error err = json::Unmarshal(std::string_view(answer), &resp)) return UnexpectedAnswer("token answer", err);
  // An answer that decodes but has no result counts as success and yields an empty string; callers
  // that need the token value must check for that.
  return resp.Result.value_or("");
}

// ---- users ----

Result<std::string> Client::ListUsers() const { return Call("GET", "users", "v1/users"); }

Result<std::string> Client::GetUser(std::string_view id) const {
  TARQO_ROUTE_PART(user, Segment(id), "GET", "users");
  return Call("GET", "users", "v1/users/" + user);
}

Error Client::DeleteUser(std::string_view id) const {
  TARQO_ROUTE_PART(user, Segment(id), "DELETE", "users");
  return OnlyError(Call("DELETE", "users", "v1/users/" + user));
}

Error Client::CreateUser(std::string_view id, bool enabled, const std::vector<std::string>& roles,
                         std::string_view password, std::string_view oldPassword) const {
  TARQO_ROUTE_PART(user, Segment(id), "PUT", "users");
  apis::users::v1::UsersPutRequest req;
  req.UserBase.Enabled = enabled;
  req.UserBase.Roles = roles;
  req.Password = password;
  req.OldPassword = oldPassword;
  auto body = EncodeBody(req);
  if (!body.ok()) return Errorf("failed to create %s %s request: %w", "PUT", "users", body.error());
  nethttp::Header extra;
  // Asks the service to store the user only if none exists under this id, so an existing account
  // is not replaced by this call.
  extra.Set("If-None-Match", "*");
  return OnlyError(Call("PUT", "users", "v1/users/" + user, *body, {"password", "old_password"}, extra));
}

// ---- deprecated validation routes ----

Result<std::string> Client::PostDataTest(std::string_view system,
                                         const std::map<std::string, std::string>& modules) const {
  auto sys = Segment(system);
  if (!sys.ok()) return Errorf("failed to parse url: %w", sys.error());
  auto body = EncodeBody(PostDataDraftInput{modules});
  if (!body.ok()) return Errorf("failed to build post data draft request: %w", body.error());
  // Both "/test" and the query "test=true" are part of the route; the modules travel in the body
  // as drafts.
  auto req = newRequest("POST", "v1/data/systems/" + *sys + "/test?test=true", *body);
  if (!req.ok()) return Errorf("failed to build post data draft request: %w", req.error());
  auto answer = DoRequestWithDebugMask(*req);
  if (!answer.ok()) return Errorf("post data draft http request failed: %w", answer.error());
  return answer;
}

Result<std::string> Client::Monitor(std::string_view system) const {
  // A refused id is returned with Segment's own message, since no route or method prefix is added
  // here.
  TARQO_ASSIGN_OR_RETURN(std::string sys, Segment(system));
  auto req = newRequest("GET", "v1/data/systems/" + sys + "/monitor");
  if (!req.ok()) return Errorf("failed to create monitor request: %w", req.error());
  auto answer = DoRequestWithDebugMask(*req);
  if (!answer.ok()) return Errorf("get monitor http request failed: %w", answer.error());
  return answer;
}

Result<std::string> Client::Compliance(std::string_view id, bool isStack,
                                       const apis::systems::v1::SystemsComplianceRequest& req) const {
  TARQO_ASSIGN_OR_RETURN(std::string target, Segment(id));
  TARQO_ASSIGN_OR_RETURN(std::string body, EncodeBody(req));
  // The leading std::string is needed: "v1/" and the chosen literal are both character pointers,
  // which cannot be added. For a stack "s1" the route is "v1/stacks/s1/validate/compliance", for a
  // system "v1/systems/s1/validate/compliance".
  std::string route = std::string("v1/") + (isStack ? "stacks/" : "systems/") + target + "/validate/compliance";
  TARQO_ASSIGN_OR_RETURN(nethttp::Request r, newRequest("POST", route, body));
  auto answer = DoRequestWithDebugMask(r);
  if (!answer.ok()) return Errorf("validate/compliance HTTP request failed: %w", answer.error());
  return answer;
}

Result<std::string> Client::Tests(std::string_view id, bool isStack, std::string_view mode,
                                  std::string_view policyType,
                                  const std::optional<std::map<std::string, std::string>>& drafts) const {
  TARQO_ASSIGN_OR_RETURN(std::string target, Segment(id));
  apis::systems::v1::SystemsTestsRequest req;
  req.Mode = mode;
  req.PolicyType = policyType;
  // The optional is copied as it is, so no drafts at all stays distinct from an empty set of
  // drafts in the request struct.
  req.Drafts = drafts;
  TARQO_ASSIGN_OR_RETURN(std::string body, EncodeBody(req));
  std::string route = std::string("v1/") + (isStack ? "stacks/" : "systems/") + target + "/validate/tests";
  TARQO_ASSIGN_OR_RETURN(nethttp::Request r, newRequest("POST", route, body));
  auto answer = DoRequestWithDebugMask(r);
  if (!answer.ok()) return Errorf("validate/tests HTTP request failed: %w", answer.error());
  return answer;
}

}  // namespace tarqo::api
