#include "services/tarqo-cli/cmd/support/generate_debug_bundle/act/act.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "json/decode.h"
#include "json/value.h"
#include "json/write.h"
#include "k8s/clientset.h"
#include "k8s/discovery.h"
#include "k8s/dynamic.h"
#include "nethttp/io.h"
#include "nethttp/stall.h"
#include "nethttp/url.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/configure/configure.h"
#include "services/tarqo-cli/cmd/support/generate_debug_bundle/act/k8s/k8s.h"
#include "services/tarqo-cli/cmd/support/generate_debug_bundle/log/log.h"
#include "services/tarqo-cli/cmd/support/generate_debug_bundle/pack/pack.h"
#include "services/tarqo-cli/cmd/support/generate_debug_bundle/spinner/spinner.h"
#include "utils/confined.h"
#include "utils/ferrors/ferrors.h"
#include "utils/fsops.h"
#include "utils/osfile.h"
#include "utils/paths.h"
#include "utils/sprintf.h"

namespace tarqo::support::act {
namespace {

// JSON text indented with two blanks per level; text that is not JSON
// comes back unchanged.
std::string IndentIfJSON(const std::string& text) {
  if (!json::DecodeText(text).ok()) return text;
  return json::Indent(text, "", "  ");
}

// Go's filepath.Join of two elements: the non-empty ones joined and cleaned.
std::string JoinFile(std::string_view dir, std::string_view name) {
  std::string joined = JoinNonEmpty("/", {dir, name});
  return joined.empty() ? joined : CleanPath(joined);
}

std::string Namespace() { return configure::Store().GetString("k8s.namespace"); }

// The deadline of the run's collection, which its steps' errors are explained by.
const ContextKey kCollection{"support-collection"};

Error Explained(const Context& ctx, const Error& err) {
  if (!err) return err;
  auto* collection = ctx.ValueAs<const nethttp::DownloadDeadlines*>(kCollection);
  return collection ? (*collection)->Explain(err) : err;
}

// A name from the cluster as one element of a member path and as status
// lines show it: '%', '/', control characters and a lone "." or ".." are
// written as %XX, so that each object keeps a member of its own (no name
// reaches another's path) and no name breaks a line. Kubernetes names need
// none of it and stay as they are.
std::string memberName(std::string_view name) {
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  std::string out;
  for (unsigned char c : name) {
    if (c == '%' || c == '/' || c < 0x20 || c == 0x7f) {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The steps of one service route: GET relative to the service address with
// the process-wide builder, the body stored (indented when it is JSON).
action orrimRoute(FileAdder add, std::vector<std::string> route, std::string member) {
  return [add = std::move(add), route = std::move(route), member = std::move(member)](const Context& ctx) -> Error {
    rest::Rest& r = api::GlobalRest();
    r.WithUrl(configure::GetURL(), route).WithMethod("GET");
    TARQO_RETURN_IF_ERROR(r.Execute(ctx));
    return add(member, IndentIfJSON(r.Body));
  };
}

bool IsShellSpecial(char c) {
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' ||
         (c >= '0' && c <= '9');
}

bool IsNameByte(char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The variable name after a "$" and how many bytes it takes; an empty name
// with a width is bad syntax, whose bytes are dropped.
std::pair<std::string, size_t> ShellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && IsShellSpecial(s[1]) && s[2] == '}') return {std::string(s.substr(1, 1)), 3};
    size_t close = s.find('}', 1);
    if (close == std::string_view::npos) return {"", 1};
    if (close == 1) return {"", 2};
    return {std::string(s.substr(1, close - 1)), close + 1};
  }
  if (IsShellSpecial(s[0])) return {std::string(s.substr(0, 1)), 1};
  size_t n = 0;
  while (n < s.size() && IsNameByte(s[n])) n++;
  return {std::string(s.substr(0, n)), n};
}

// Go's os.ExpandEnv.
std::string ExpandEnv(std::string_view s) {
  std::string out;
  size_t i = 0;
  for (size_t j = 0; j < s.size(); j++) {
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(i, j - i));
    auto [name, width] = ShellName(s.substr(j + 1));
    if (name.empty() && width == 0) {
      out += '$';  // "$" before a byte that starts no name stays
    } else if (!name.empty()) {
      const char* v = std::getenv(name.c_str());
      if (v != nullptr) out += v;
    }
    j += width;
    i = j + 1;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

}  // namespace

action withLogging(std::string label, action a) {
  return [label = std::move(label), a = std::move(a)](const Context& ctx) -> Error {
    auto s = spinner::Spinner::New("action: " + label);
    s->Start();
    Error err = Explained(ctx, a(ctx));
    s->WithErr(err);
    s->Stop();
    return {};
  };
}

Error Execute(const Context& ctx, const std::vector<action>& actions) {
  std::vector<Error> errs;
  for (const auto& a : actions) {
    if (Error err = a(ctx)) errs.push_back(err);
  }
  return Append(Error(), errs);
}

action k8sVersion(std::shared_ptr<kube::DiscoveryClient> discovery, FileAdder add) {
  return [discovery = std::move(discovery), add = std::move(add)](const Context& ctx) -> Error {
    auto v = discovery->ServerVersion(ctx);
    if (!v.ok()) return Errorf("failed to get k8s cluster version information: %w", v.error());
    return add("k8s/version.json", Sprintf("\"%s.%s\"", v->major, v->minor));
  };
}

std::vector<action> getResourcesActions(const Context& ctx, std::shared_ptr<kube::RESTMapper> mapper,
                                        std::shared_ptr<kube::DynamicClient> dynamic, FileAdder add,
                                        const std::string& groupKind, const std::string& ns) {
  const std::string kind = groupKind.substr(0, groupKind.find('.'));
  const kube::GroupKind gk = kube::ParseGroupKind(groupKind);
  // What the mapping step finds and the list step reads.
  struct Found {
    std::optional<kube::GroupVersionResource> gvr;
    std::vector<json::Object> objects;
  };
  auto found = std::make_shared<Found>();
  std::vector<action> out;
  out.push_back(withLogging(JoinPath({"k8s", kind, "gvr"}), [=](const Context&) -> Error {
    if (!mapper) {
      return Errorf("failed to get gvr for %q: %w", groupKind, Error::New("the cluster's discovery did not complete"));
    }
    auto m = mapper->Mapping(gk);
    if (!m.ok()) return Errorf("failed to get gvr for %q: %w", groupKind, m.error());
    found->gvr = m->resource;
    return {};
  }));
  out.push_back(withLogging(JoinPath({"k8s", kind, "list"}), [=](const Context& c) -> Error {
    found->objects.clear();
    kube::GroupVersionResource gvr = found->gvr.value_or(kube::GroupVersionResource{});
    // Without a mapping there is nothing to ask the server for.
    if (!found->gvr) {
      return Errorf("failed to list '%s/%s': %w", ns, gvr.String(), Errorf("no resource found for %q", groupKind));
    }
    auto list = dynamic->List(c, gvr, ns);
    if (!list.ok()) return Errorf("failed to list '%s/%s': %w", ns, gvr.String(), list.error());
    found->objects = std::move(list->items);
    return {};
  }));
  out.push_back([=](const Context& c) -> Error {
    std::vector<action> objects;
    for (const auto& obj : found->objects) {
      auto name = json::Json(obj).Extract("/metadata/name");
      std::string objName = name.ok() ? std::string(name->Text()) : "";
      std::string member = Sprintf("k8s/%s/%s.json", kind, memberName(objName));
      objects.push_back(withLogging(member, [obj, member, add](const Context&) -> Error {
        std::string compact = obj.MarshalJSON();
        return add(member, IndentIfJSON(compact));
      }));
    }
    return Execute(c, objects);
  });
  (void)ctx;
  return out;
}

action k8sEvents(std::shared_ptr<kube::Clientset> clientset, FileAdder add, const std::string& ns) {
  return [clientset = std::move(clientset), add = std::move(add), ns](const Context& ctx) -> Error {
    auto events = clientset->ListEvents(ctx, ns);
    if (!events.ok()) return Errorf("failed to list events: %w", events.error());
    return add("k8s/events.json", json::Indent(events->object.MarshalJSON(), "", "  "));
  };
}

std::vector<action> k8sContainerLogs(const Context& ctx, FileAdder add, std::shared_ptr<kube::Clientset> clientset,
                                     const std::string& ns) {
  auto pods = clientset->ListPods(ctx, ns);
  if (!pods.ok()) {
    Error err = Errorf("failed to list pods: %w", pods.error());
    return {withLogging("k8s/logs", [err](const Context&) { return err; })};
  }
  std::vector<action> out;
  for (const auto& item : pods->items) {
    auto nameField = json::Json(item).Extract("/metadata/name");
    std::string name = nameField.ok() ? std::string(nameField->Text()) : "";
    const std::string shownPod = memberName(name);
    auto pod = clientset->GetPod(ctx, ns, name);
    if (!pod.ok()) {
      Error err = Errorf("failed to get pod '%s': %w", shownPod, pod.error());
      out.push_back(withLogging(Sprintf("k8s/logs/%s", shownPod), [err](const Context&) { return err; }));
      continue;
    }
    for (const auto& container : kube::PodContainerNames(*pod)) {
      const std::string shownContainer = memberName(container);
      std::string member = Sprintf("k8s/logs/%s/%s.log", shownPod, shownContainer);
      out.push_back(withLogging(member, [=](const Context& c) -> Error {
        auto logs = clientset->GetLogs(c, ns, name, container);
        if (!logs.ok()) {
          return Errorf("failed to get logs for pod/container '%s/%s': %w", shownPod, shownContainer,
                        logs.error());
        }
        // A log past the answer limit is kept up to it and says so at its
        // end, in place of its last bytes (no copy of the whole).
        if (logs->cut) {
          const size_t limit = clientset->rest()->config().maxAnswerBytes;
          std::string note = "\n[cut: " + nethttp::TooLargeError(limit, "the log").Message() + "]\n";
          logs->text.resize(note.size() < limit ? std::min(logs->text.size(), limit - note.size()) : 0);
          logs->text += note;
        }
        return add(member, logs->text);
      }));
    }
  }
  return out;
}

action orrimVersion(FileAdder add) { return orrimRoute(std::move(add), {"v1", "system", "version"}, "orrim/version.json"); }

action orrimFeatures(FileAdder add) { return orrimRoute(std::move(add), {"v1", "runtime", "features"}, FeaturesMember); }

Result<std::string> expandPath(const std::string& path) {
  std::string p = path;
  if (p.rfind("~/", 0) == 0) {
    TARQO_ASSIGN_OR_RETURN(std::string home, configure::HomeDir());
    p = home + p.substr(1);
  }
  return ExpandEnv(p);
}

namespace {

Error writeArchive() {
  const std::string& dir = stdlog::StagingDir();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    return Errorf("failed to stat file %q: %w", dir, Errorf("stat %s: %s", dir, ErrnoText(errno)));
  }
  std::string outputDir = configure::Store().GetString("output-dir");
  TARQO_ASSIGN_OR_RETURN(std::string target, expandPath(JoinFile(outputDir, stdlog::StagingName() + ".tar.gz")));
  // Written beside its name and renamed there when complete, so that a cut
  // archive is never taken for a whole one; until then a failure or a
  // signal removes it. It holds config maps and logs: for the user alone.
  const std::string folder = fsops::Dir(target);
  Fd dirfd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) {
    return Errorf("failed to create filei %q: %w", target, Errorf("open %s: %s", target, ErrnoText(errno)));
  }
  auto tmp = TempFile::CreateFor(dirfd.get(), folder, fsops::Base(target), 0600, target);
  if (!tmp.ok()) return Errorf("failed to create filei %q: %w", target, tmp.error());
  ::fchmod(tmp->fd(), 0600);
  Error err = pack::TarGZ(dir, tmp->fd());
  if (!err) err = tmp->Close();
  if (!err) err = tmp->Rename(dirfd.get(), fsops::Base(target));
  if (err) return Errorf("failed to create tar.gz file %q: %w", target, err);
  return {};
}

}  // namespace

action targz(std::shared_ptr<Error> failed) {
  return [failed = std::move(failed)](const Context&) -> Error {
    Error err = writeArchive();
    if (failed) *failed = err;
    return err;
  };
}

action cleanup() {
  return [](const Context&) -> Error { return stdlog::RemoveWorkArea(); };
}

Duration& CollectionTimeout() {
  static Duration timeout = 10 * Minute;
  return timeout;
}

Error Exec(const Context& parent) {
  // The cluster and the service may answer slowly, but the archive of what
  // came is written in any case.
  nethttp::DownloadDeadlines collection(parent, CollectionTimeout(), {}, "the collection");
  const nethttp::DownloadDeadlines* limits = &collection;
  const Context ctx = WithValue(collection.ctx(), kCollection, limits);
  stdlog::Println({"namespace: ", Namespace()});
  // The line reaches the archive: a password in the URL is masked, as env shows it.
  stdlog::Println({"tarqo orrim: ", nethttp::RedactURL(configure::GetURL())});
  auto s = spinner::Spinner::New("building actions");
  s->Start();
  auto fail = [&](Error err) {
    err = Explained(ctx, err);
    s->WithErr(err);
    s->Stop();
    return err;
  };
  auto config = k8s::Config();
  if (!config.ok()) return fail(Errorf("failed to load k8s config: %w", config.error()));
  auto clientset = k8s::Clientset(*config);
  if (!clientset.ok()) return fail(Errorf("failed to create k8s clientset: %w", clientset.error()));
  auto discovery = k8s::Discovery(*config);
  if (!discovery.ok()) return fail(discovery.error());
  auto mapper = k8s::RESTMapper(ctx, **discovery);
  // Discovery cut by the collection's bound (a credential plugin that never
  // answers, a cluster that trickles) is a step that failed, not a cluster
  // that cannot be used: the steps after it end at once, and the archive of
  // what came is written.
  std::shared_ptr<kube::RESTMapper> sharedMapper;
  Error building;
  if (mapper.ok()) {
    sharedMapper = std::make_shared<kube::RESTMapper>(std::move(*mapper));
  } else if (collection.ctx().Err() && !parent.Err()) {
    building = Explained(ctx, mapper.error());
  } else {
    return fail(mapper.error());
  }
  auto dynamic = k8s::DynamicClient(*config);
  if (!dynamic.ok()) return fail(Errorf("failed to create dynamic client: %w", dynamic.error()));

  const std::string ns = Namespace();
  FileAdder add = filesys::Add;
  std::vector<action> actions;
  actions.push_back(withLogging("k8s/version.json", k8sVersion(*discovery, add)));
  for (const char* gk : {"Deployment.apps", "Service", "ConfigMap"}) {
    for (auto& a : getResourcesActions(ctx, sharedMapper, *dynamic, add, gk, ns)) actions.push_back(std::move(a));
  }
  actions.push_back(withLogging("k8s/events.json", k8sEvents(*clientset, add, ns)));
  for (auto& a : k8sContainerLogs(ctx, add, *clientset, ns)) actions.push_back(std::move(a));
  actions.push_back(withLogging("orrim/version.json", orrimVersion(add)));
  actions.push_back(withLogging(FeaturesMember, orrimFeatures(add)));
  auto archiveErr = std::make_shared<Error>();
  std::vector<action> last;
  last.push_back(withLogging("tar.gz contents", targz(archiveErr)));
  last.push_back(withLogging("cleanup temp files " + stdlog::StagingDir(), cleanup()));
  if (building) s->WithErr(building);
  s->Stop();
  TARQO_RETURN_IF_ERROR(Execute(ctx, actions));
  TARQO_RETURN_IF_ERROR(Execute(parent, last));
  // The steps' failures are shown and passed over, but a run that wrote no
  // archive did not do its work.
  return *archiveErr;
}

}  // namespace tarqo::support::act
