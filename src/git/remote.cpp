#include <map>

#include "git/libgit.h"
#include "utils/sprintf.h"

namespace tarqo::git::lg {

namespace {

struct StrArray {
  std::vector<const char*> ptrs;
  git_strarray arr{};
  explicit StrArray(const std::vector<std::string>& v) {
    for (const auto& s : v) ptrs.push_back(s.c_str());
    arr.strings = const_cast<char**>(ptrs.data());
    arr.count = ptrs.size();
  }
};

// "+src:dst" -> (src, dst, force).
struct Refspec {
  std::string src, dst;
  bool force = false;
};
Refspec ParseRefspec(std::string s) {
  Refspec r;
  if (!s.empty() && s[0] == '+') {
    r.force = true;
    s.erase(0, 1);
  }
  size_t colon = s.find(':');
  r.src = s.substr(0, colon);
  r.dst = colon == std::string::npos ? "" : s.substr(colon + 1);
  return r;
}

// The remote's references after a connection: name to hash.
std::map<std::string, Hash> RemoteHeads(git_remote* remote) {
  const git_remote_head** heads = nullptr;
  size_t n = 0;
  std::map<std::string, Hash> out;
  if (G().git_remote_ls(&heads, &n, remote) < 0) return out;
  for (size_t i = 0; i < n; i++) out[heads[i]->name] = FromOid(heads[i]->oid);
  return out;
}

}  // namespace

void Setup(gitlib::Operation& op, const Context& ctx, const AuthMethod* auth) {
  op.ctx = ctx;
  if (auto* h = dynamic_cast<const HTTPAuthMethod*>(auth)) {
    op.setHTTPAuth = [h](nethttp::Request& req) { h->SetAuth(req); };
  }
  if (auto* s = dynamic_cast<const SSHAuthMethod*>(auth)) {
    auto cfg = s->ClientConfig();
    if (cfg.ok()) {
      op.sshUser = cfg->User;
      if (cfg->Auth) {
        op.sshPrivateKey = cfg->Auth->privateKey;
        op.sshPassphrase = cfg->Auth->passphrase;
      }
      HostKeyCallback cb = cfg->HostKey;
      if (cb) {
        op.checkHostKey = [cb](const gitlib::HostKey& k) { return cb(k.host, k.host, k.sha256); };
      }
    } else {
      op.Fail(cfg.error());
    }
  }
}

Error FetchRefspecs(git_repository* repo, const std::string& remoteName, const std::vector<std::string>& refspecs,
                    const Context& ctx, const AuthMethod* auth, bool prune, std::string* defaultBranch) {
  const gitlib::Api& g = G();
  Owned<git_remote> remote(g.git_remote_free);
  if (Error err = Check(g.git_remote_lookup(remote.out(), repo, remoteName.c_str()))) return err;
  gitlib::Operation op;
  Setup(op, ctx, auth);
  if (op.err) return op.err;
  git_fetch_options opts = GIT_FETCH_OPTIONS_INIT;
  gitlib::BindCallbacks(opts.callbacks, op);
  opts.prune = prune ? GIT_FETCH_PRUNE : GIT_FETCH_NO_PRUNE;
  opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_AUTO;
  StrArray specs(refspecs);
  int rc = g.git_remote_fetch(remote.get(), refspecs.empty() ? nullptr : &specs.arr, &opts, nullptr);
  if (rc < 0) return Check(rc, &op);
  if (op.err) return op.err;
  std::map<std::string, Hash> heads = RemoteHeads(remote.get());
  if (defaultBranch) {
    if (heads.empty()) return ErrEmptyRemoteRepository();
    git_buf buf = GIT_BUF_INIT;
    rc = g.git_remote_default_branch(&buf, remote.get());
    if (rc == 0) *defaultBranch = std::string(buf.ptr, buf.size);
    g.git_buf_dispose(&buf);
    if (rc == GIT_ENOTFOUND) return ErrReferenceNotFound();
    if (rc < 0) return Check(rc);
  }
  for (const std::string& s : refspecs) {
    Refspec r = ParseRefspec(s);
    if (r.src.find('*') == std::string::npos && !heads.count(r.src)) {
      return Errorf("couldn't find remote ref %q", r.src);
    }
  }
  if (op.updatedRefs == 0) return ErrAlreadyUpToDate();
  return {};
}

Error PushRefspecs(git_repository* repo, const std::string& remoteName, const std::vector<std::string>& refspecs,
                   const Context& ctx, const AuthMethod* auth) {
  const gitlib::Api& g = G();
  Owned<git_remote> remote(g.git_remote_free);
  if (Error err = Check(g.git_remote_lookup(remote.out(), repo, remoteName.c_str()))) return err;
  gitlib::Operation op;
  Setup(op, ctx, auth);
  if (op.err) return op.err;
  git_push_options opts = GIT_PUSH_OPTIONS_INIT;
  gitlib::BindCallbacks(opts.callbacks, op);
  int rc = g.git_remote_connect(remote.get(), GIT_DIRECTION_PUSH, &opts.callbacks, nullptr, nullptr);
  if (rc < 0) return Check(rc, &op);
  std::map<std::string, Hash> heads = RemoteHeads(remote.get());
  bool changes = false;
  for (const std::string& s : refspecs) {
    Refspec r = ParseRefspec(s);
    auto it = heads.find(r.dst);
    if (r.src.empty()) {
      changes = changes || it != heads.end();
      continue;
    }
    git_oid oid;
    if (Error err = Check(g.git_reference_name_to_id(&oid, repo, r.src.c_str()))) {
      g.git_remote_disconnect(remote.get());
      return err;
    }
    changes = changes || it == heads.end() || !(it->second == FromOid(oid));
  }
  if (!changes) {
    g.git_remote_disconnect(remote.get());
    return ErrAlreadyUpToDate();
  }
  StrArray specs(refspecs);
  rc = g.git_remote_push(remote.get(), &specs.arr, &opts);
  g.git_remote_disconnect(remote.get());
  if (rc < 0) return Check(rc, &op);
  return op.err;
}

Error CheckoutTree(git_repository* repo, const Hash& commit, bool force) {
  const gitlib::Api& g = G();
  git_oid oid = ToOid(commit);
  Owned<git_object> obj(g.git_object_free);
  if (Error err = Check(g.git_object_lookup(obj.out(), repo, &oid, GIT_OBJECT_COMMIT))) return err;
  git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
  opts.checkout_strategy = force ? GIT_CHECKOUT_FORCE : (GIT_CHECKOUT_SAFE | GIT_CHECKOUT_RECREATE_MISSING);
  return Check(g.git_checkout_tree(repo, obj.get(), &opts));
}

Result<std::string> RemoteDefaultBranch(git_repository* repo, const std::string& remoteName, const Context& ctx,
                                        const AuthMethod* auth) {
  const gitlib::Api& g = G();
  Owned<git_remote> remote(g.git_remote_free);
  if (Error err = Check(g.git_remote_lookup(remote.out(), repo, remoteName.c_str()))) return err;
  gitlib::Operation op;
  Setup(op, ctx, auth);
  if (op.err) return op.err;
  git_remote_callbacks cb = GIT_REMOTE_CALLBACKS_INIT;
  gitlib::BindCallbacks(cb, op);
  int rc = g.git_remote_connect(remote.get(), GIT_DIRECTION_FETCH, &cb, nullptr, nullptr);
  if (rc < 0) return Check(rc, &op);
  git_buf buf = GIT_BUF_INIT;
  rc = g.git_remote_default_branch(&buf, remote.get());
  std::string name = rc == 0 ? std::string(buf.ptr, buf.size) : "";
  g.git_buf_dispose(&buf);
  g.git_remote_disconnect(remote.get());
  if (rc == GIT_ENOTFOUND) return ErrEmptyRemoteRepository();
  if (rc < 0) return Check(rc);
  return name;
}

Error PullBranch(git_repository* repo, const std::string& remoteName, const std::string& branchRef, bool force,
                 const Context& ctx, const AuthMethod* auth) {
  const gitlib::Api& g = G();
  std::string src = branchRef;
  if (src.empty()) {
    auto def = RemoteDefaultBranch(repo, remoteName, ctx, auth);
    if (!def.ok()) return def.error();
    src = *def;
  }
  std::string short_ = src.rfind("refs/heads/", 0) == 0 ? src.substr(11) : src.substr(src.rfind('/') + 1);
  std::string tracking = "refs/remotes/" + remoteName + "/" + short_;
  Error fetchErr = FetchRefspecs(repo, remoteName, {"+" + src + ":" + tracking}, ctx, auth, false);
  if (fetchErr && !ferrors::Is(fetchErr, ErrAlreadyUpToDate())) return fetchErr;
  git_oid remoteOid;
  if (Error err = Check(g.git_reference_name_to_id(&remoteOid, repo, tracking.c_str()))) return err;
  Owned<git_reference> head(g.git_reference_free);
  if (Error err = Check(g.git_repository_head(head.out(), repo))) return err;
  const git_oid* local = g.git_reference_target(head.get());
  if (local && g.git_oid_equal(local, &remoteOid)) return ErrAlreadyUpToDate();
  if (local && !force && g.git_graph_descendant_of(repo, &remoteOid, local) != 1) return ErrNonFastForwardUpdate();
  if (Error err = CheckoutTree(repo, FromOid(remoteOid), force)) return err;
  Owned<git_reference> moved(g.git_reference_free);
  std::string headName = g.git_reference_name(head.get());
  if (headName == "HEAD") return Check(g.git_repository_set_head_detached(repo, &remoteOid));
  return Check(g.git_reference_create(moved.out(), repo, headName.c_str(), &remoteOid, 1, "pull: fast-forward"));
}

}  // namespace tarqo::git::lg
