/*
 * Turns kube configuration files, or a pod's service account, into the one Config that clients are
 * built from. Each file is parsed into named clusters, users and contexts, with its relative paths
 * resolved at once, and then merged so that earlier files win. ClientConfigFor afterwards follows
 * a context to its cluster and user and copies their settings. The in-cluster route skips these
 * records and fills the Config from environment variables and mounted files. The service account
 * folder is process-wide state behind a mutex.
 */
#include "k8s/config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "nethttp/curl_transport.h"
#include "utils/fsops.h"
#include "utils/osfile.h"
#include "utils/sprintf.h"
#include "yaml/yaml.h"

namespace kube {

using tarqo::Error;
using tarqo::Errorf;
using tarqo::Result;
namespace json = tarqo::json;

namespace {

// An unset variable and one set to nothing look the same to the callers, which test for empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A missing member and one that is not a string both read as empty, so a number given as a token,
// for instance, counts as no token.
std::string text(const json::Object& o, std::string_view key) {
  json::Json v = o.Value(key);
  return v.IsString() ? std::string(v.Text()) : std::string();
}

// True just for a real boolean; a quoted "true" is a string and reads as false.
bool flag(const json::Object& o, std::string_view key) {
  json::Json v = o.Value(key);
  return v.IsBool() && v.BoolValue();
}

// Absolute paths, empty paths and calls without a folder pass through unchanged. Keeping empty as
// empty matters: joined to the folder it would look like a configured file. With dir
// "/home/u/.kube", "ca.pem" becomes "/home/u/.kube/ca.pem".
std::string resolve(std::string_view dir, const std::string& path) {
  if (path.empty() || path[0] == '/' || dir.empty()) return path;
  return tarqo::fsops::Join(dir, path);
}

// A credential command with a "/" is a file of the configuration, found
// beside it as kubectl finds it (not in the working folder); a bare name is
// looked up on PATH.
std::string resolveCommand(std::string_view dir, const std::string& command) {
  if (command.find('/') == std::string::npos) return command;
  std::string path = resolve(dir, command);
  // Still a path, not a name to look up, when dir is relative.
  return path.find('/') == std::string::npos ? "./" + path : path;
}

// An absent member gives empty data without an error. The error names the member alone; the caller
// puts the cluster or user in front of it.
Result<std::string> data(const json::Object& o, std::string_view key) {
  std::string t = text(o, key);
  if (t.empty()) return t;
  auto d = nethttp::Base64Decode(t);
  if (!d.ok()) return Errorf("%s: illegal base64 data", key);
  return d;
}

// The named entries of a list such as "clusters": each {name, <member>: {...}}.
template <class F>
Error eachNamed(const json::Object& doc, std::string_view list, std::string_view member, F&& fn) {
  json::Json v = doc.Value(list);
  // A list that is absent or null has no entries, which is valid; another type of value is an
  // error.
  if (v.IsNull() || !v) return {};
  json::Array a = v.AsArray();
  if (!a) return Errorf("%s: not a list", list);
  for (int64_t i = 0; i < a.Len(); i++) {
    json::Object entry = a.Value(i).AsObject();
    if (!entry) return Errorf("%s[%d]: not a mapping", list, i);
    std::string name = text(entry, "name");
    json::Object body = entry.Value(member).AsObject();
    if (name.empty()) return Errorf("%s[%d]: no name", list, i);
    // An entry without its member, such as a cluster with just a name, reaches fn with an empty
    // object, so it is still recorded, with empty fields. The first error from fn ends the walk.
    if (Error err = fn(name, body ? body : json::NewObject())) return err;
  }
  return {};
}

Result<ExecConfig> parseExec(const json::Object& o, std::string_view dir) {
  ExecConfig e;
  e.apiVersion = text(o, "apiVersion");
  e.command = resolveCommand(dir, text(o, "command"));
  e.installHint = text(o, "installHint");
  e.provideClusterInfo = flag(o, "provideClusterInfo");
  if (json::Array args = o.Value("args").AsArray()) {
    for (int64_t i = 0; i < args.Len(); i++) e.args.emplace_back(args.Value(i).Text());
  }
  if (json::Array envs = o.Value("env").AsArray()) {
    for (int64_t i = 0; i < envs.Len(); i++) {
      json::Object kv = envs.Value(i).AsObject();
      if (kv) e.env.emplace_back(text(kv, "name"), text(kv, "value"));
    }
  }
  // resolveCommand leaves an empty command empty, so this check still catches a missing one after
  // resolving.
  if (e.command.empty()) return Errorf("exec: command is required");
  return e;
}

}  // namespace

std::string DefaultServerURL(const Config& c) {
  std::string host = c.host.empty() ? "localhost" : c.host;
  if (host.find("://") != std::string::npos) return host;
  const TLSClientConfig& t = c.tls;
  bool tls = !t.caFile.empty() || !t.caData.empty() || !t.certFile.empty() || !t.certData.empty() || t.insecure;
  return (tls ? "https://" : "http://") + host;
}

Result<KubeConfig> ParseKubeConfig(std::string_view yamlText, std::string_view dir) {
  auto doc = yaml::Parse(yamlText);
  if (!doc.ok()) return doc.error();
  KubeConfig kc;
  // An empty document is an empty configuration, whereas a document of another type, such as a
  // list, is refused below.
  if (doc->IsNull()) return kc;
  json::Object root = doc->AsObject();
  if (!root) return Errorf("not a kube configuration: the document is not a mapping");
  kc.currentContext = text(root, "current-context");
  Error err = eachNamed(root, "clusters", "cluster", [&](const std::string& name, const json::Object& o) -> Error {
    // The first of two clusters with one name wins, as it does between files. Returning here also
    // means that the later one's data is not decoded and cannot fail the parse.
    if (kc.clusters.count(name)) return {};
    KubeCluster c;
    c.server = text(o, "server");
    c.tlsServerName = text(o, "tls-server-name");
    // Resolved now because the merged configuration no longer tells which file an entry came from.
    c.certificateAuthority = resolve(dir, text(o, "certificate-authority"));
    auto ca = data(o, "certificate-authority-data");
    if (!ca.ok()) return Errorf("cluster %q: %w", name, ca.error());
    c.certificateAuthorityData = std::move(*ca);
    c.insecureSkipTLSVerify = flag(o, "insecure-skip-tls-verify");
    kc.clusters.emplace(name, std::move(c));
    return {};
  });
  if (err) return err;
  err = eachNamed(root, "users", "user", [&](const std::string& name, const json::Object& o) -> Error {
    if (kc.users.count(name)) return {};
    KubeAuthInfo u;
    u.token = text(o, "token");
    u.tokenFile = resolve(dir, text(o, "tokenFile"));
    u.clientCertificate = resolve(dir, text(o, "client-certificate"));
    u.clientKey = resolve(dir, text(o, "client-key"));
    auto cert = data(o, "client-certificate-data");
    if (!cert.ok()) return Errorf("user %q: %w", name, cert.error());
    u.clientCertificateData = std::move(*cert);
    auto key = data(o, "client-key-data");
    if (!key.ok()) return Errorf("user %q: %w", name, key.error());
    u.clientKeyData = std::move(*key);
    u.username = text(o, "username");
    u.password = text(o, "password");
    if (json::Object ex = o.Value("exec").AsObject()) {
      auto e = parseExec(ex, dir);
      if (!e.ok()) return Errorf("user %q: %w", name, e.error());
      u.exec = std::move(*e);
    }
    // Just recorded here. ClientConfigFor refuses such a user when a context picks it, so the
    // file's other contexts stay usable.
    if (json::Object ap = o.Value("auth-provider").AsObject()) u.authProvider = text(ap, "name");
    kc.users.emplace(name, std::move(u));
    return {};
  });
  if (err) return err;
  err = eachNamed(root, "contexts", "context", [&](const std::string& name, const json::Object& o) -> Error {
    if (!kc.contexts.count(name)) kc.contexts.emplace(name, KubeContext{text(o, "cluster"), text(o, "user"), text(o, "namespace")});
    return {};
  });
  if (err) return err;
  return kc;
}

namespace {

// HOME comes first, then the user database entry of the real user id. An empty result makes
// configFiles list no file.
std::string homeDir() {
  std::string h = env("HOME");
  if (!h.empty()) return h;
  if (passwd* pw = getpwuid(getuid())) return pw->pw_dir ? pw->pw_dir : "";
  return "";
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Entries of b that a does not name join a; a's current context wins.
void mergeInto(KubeConfig& a, KubeConfig b) {
  // map::merge moves over the entries whose names a lacks and leaves the others in b. As b is
  // taken by value, those leftovers vanish with the call, and a's entries stay untouched.
  a.clusters.merge(b.clusters);
  a.users.merge(b.users);
  a.contexts.merge(b.contexts);
  if (a.currentContext.empty()) a.currentContext = b.currentContext;
}

std::vector<std::string> configFiles(bool* fromEnv) {
  std::vector<std::string> files;
  std::string list = env("KUBECONFIG");
  *fromEnv = !list.empty();
  if (*fromEnv) {
    // Empty parts and repeated names are dropped while the order is kept, since order decides
    // which entry wins. "x::y:x" gives x, y.
    std::set<std::string> seen;
    size_t start = 0;
    for (;;) {
      size_t colon = list.find(':', start);
      std::string f = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!f.empty() && seen.insert(f).second) files.push_back(f);
      // The last part has no colon after it, so it is taken by the lines above before the loop
      // ends.
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  } else {
    std::string home = homeDir();
    if (!home.empty()) files.push_back(home + "/.kube/config");
  }
  return files;
}

}  // namespace

Result<KubeConfig> LoadKubeConfig() {
  bool fromEnv = false;
  KubeConfig merged;
  for (const std::string& f : configFiles(&fromEnv)) {
    // Skipped before reading, so that a missing file is no error while one that exists but cannot
    // be read or parsed fails the whole load.
    if (!exists(f)) continue;
    auto body = tarqo::ReadFile(f);
    if (!body.ok()) return Errorf("error loading config file %q: %w", f, body.error());
    // Relative names inside are taken from the file's folder, made absolute
    // as kubectl makes it.
    auto abs = tarqo::fsops::Abs(f);
    if (!abs.ok()) return Errorf("error loading config file %q: %w", f, abs.error());
    auto kc = ParseKubeConfig(*body, tarqo::fsops::Dir(*abs));
    if (!kc.ok()) return Errorf("error loading config file %q: %w", f, kc.error());
    // Files arrive in list order, and merging each into the result so far is what makes the
    // earliest one win.
    mergeInto(merged, std::move(*kc));
  }
  return merged;
}

Result<Config> ClientConfigFor(const KubeConfig& kc, const ConfigOverrides& overrides) {
  // With a cluster override the call goes on even when the configuration is empty, and fails below
  // with an error that names that cluster.
  if (kc.Empty() && overrides.cluster.empty()) {
    return Errorf("invalid configuration: no configuration has been provided");
  }
  std::string ctxName = overrides.context.empty() ? kc.currentContext : overrides.context;
  // Stays blank when neither the override nor the configuration names a context. The cluster must
  // then come from the override, and no user or namespace is set.
  KubeContext kctx;
  if (!ctxName.empty()) {
    auto it = kc.contexts.find(ctxName);
    if (it == kc.contexts.end()) return Errorf("context %q does not exist", ctxName);
    kctx = it->second;
  }
  std::string clusterName = overrides.cluster.empty() ? kctx.cluster : overrides.cluster;
  auto cl = kc.clusters.find(clusterName);
  if (cl == kc.clusters.end()) {
    // eachNamed refuses entries without a name, so an empty cluster name cannot be found and
    // arrives here, where it gets its own message instead of an empty quoted name.
    if (clusterName.empty()) return Errorf("invalid configuration: no server found for the current context");
    return Errorf("invalid configuration: cluster %q does not exist", clusterName);
  }
  const KubeCluster& c = cl->second;
  if (c.server.empty()) return Errorf("invalid configuration: no server found for cluster %q", clusterName);
  Config out;
  out.host = c.server;
  out.ns = kctx.ns;
  out.tls.insecure = c.insecureSkipTLSVerify;
  out.tls.serverName = c.tlsServerName;
  out.tls.caFile = c.certificateAuthority;
  out.tls.caData = c.certificateAuthorityData;
  // The user comes from the context even when the cluster is overridden: context "one" with
  // cluster "c2" connects to c2's server with u1's credentials.
  if (!kctx.user.empty()) {
    auto u = kc.users.find(kctx.user);
    if (u != kc.users.end()) {
      const KubeAuthInfo& a = u->second;
      if (!a.authProvider.empty()) return Errorf("auth-provider %q is not supported", a.authProvider);
      out.bearerToken = a.token;
      out.bearerTokenFile = a.tokenFile;
      out.tls.certFile = a.clientCertificate;
      out.tls.certData = a.clientCertificateData;
      out.tls.keyFile = a.clientKey;
      out.tls.keyData = a.clientKeyData;
      out.username = a.username;
      out.password = a.password;
      out.exec = a.exec;
    }
  }
  return out;
}

namespace {
std::mutex saMu;
// Created at first use and deliberately left allocated, so the reference stays valid while other
// static objects are destroyed at exit. Callers must hold saMu.
std::string& saDir() {
  static auto* d = new std::string("/var/run/secrets/kubernetes.io/serviceaccount");
  return *d;
}
}  // namespace

std::string ServiceAccountDir() {
  // The string is copied while the lock is held, so the caller's value is unaffected by a later
  // SetServiceAccountDir.
  std::lock_guard lock(saMu);
  return saDir();
}

void SetServiceAccountDir(std::string dir) {
  std::lock_guard lock(saMu);
  saDir() = std::move(dir);
}

Result<Config> InClusterConfig() {
  std::string host = env("KUBERNETES_SERVICE_HOST");
  std::string port = env("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return Errorf("unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined");
  }
  std::string dir = ServiceAccountDir();
  auto token = tarqo::ReadFile(dir + "/token");
  if (!token.ok()) return token.error();
  Config c;
  bool v6 = host.find(':') != std::string::npos;
  c.host = "https://" + (v6 ? "[" + host + "]" : host) + ":" + port;
  c.bearerToken = *token;
  c.bearerTokenFile = dir + "/token";
  std::string ca = dir + "/ca.crt";
  // Unlike the token, ca.crt is optional here: when it cannot be read, caData stays empty and the
  // call still succeeds.
  if (auto pem = tarqo::ReadFile(ca); pem.ok()) {
    c.tls.caData = std::move(*pem);
  }
  return c;
}

Result<Config> DefaultClientConfig() {
  auto kc = LoadKubeConfig();
  if (!kc.ok()) return kc.error();
  // The in-cluster route is taken when loading succeeded but produced nothing, which includes
  // files that exist with no content. A broken file has already returned its error above, so it is
  // not hidden by the fallback.
  if (kc->Empty() && !env("KUBERNETES_SERVICE_HOST").empty()) return InClusterConfig();
  return ClientConfigFor(*kc);
}

}  // namespace kube
