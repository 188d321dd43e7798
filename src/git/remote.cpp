/*
 * Carries out fetches, pushes, default-branch queries, pulls and tree checkouts through libgit2,
 * under time and size limits. A remote operation first has OpenRemote turn the configuration into
 * a remote with a resolved URL, then has Setup load limits and credentials into a
 * gitlib::Operation, whose callbacks are bound to the libgit2 options before connecting. After
 * that the server's advertised references are compared or counted, and they help decide the
 * result. The public fetch, push and default-branch functions wrap lower-case twins in a
 * TransferDeadline. PullBranch chains these with CheckoutTree and moves the local branch last.
 */
#include <map>
#include <optional>
#include <string_view>

#include <limits>

#include "features/table.h"
#include "git/libgit.h"
#include "http/limiter.h"
#include "http/requests.h"
#include "net-egress-filters/filters.h"
#include "nethttp/stall.h"
#include "nethttp/url.h"
#include "utils/sprintf.h"

namespace tarqo::git {

// Returned by reference, so a caller can change the limit for the whole process; CheckFetchedRefs
// reads it anew on each call.
int64_t& MaxFetchedRefs() {
  static int64_t limit = 100000;
  return limit;
}

}  // namespace tarqo::git

namespace tarqo::git::lg {

namespace {

// Presents strings as the array type libgit2 takes, without copying them. The vector passed in
// must outlive this object and stay unchanged, and a copied StrArray would still point into the
// ptrs of its source. An empty vector gives a count of 0, which fetchRefspecs tests for.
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
// "+refs/heads/a:refs/heads/b" gives src refs/heads/a, dst refs/heads/b and force. Without a colon
// the whole text is src and dst stays empty; with nothing before the colon src is empty, which
// pushRefspecs takes as a deletion.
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
  // The array belongs to the remote, so names and hashes are copied out. A failed listing gives an
  // empty map, the same as a remote without references, and of a repeated name the last entry
  // stays.
  const git_remote_head** heads = nullptr;
  size_t n = 0;
  std::map<std::string, Hash> out;
  if (G().git_remote_ls(&heads, &n, remote) < 0) return out;
  for (size_t i = 0; i < n; i++) out[heads[i]->name] = FromOid(heads[i]->oid);
  return out;
}

// One remote's entries in the configuration and the URL rewrites of
// url.<base>.insteadOf and url.<base>.pushInsteadOf.
struct RemoteConfig {
  bool found = false;  // a url or pushurl entry, even an empty one
  std::string url, pushurl;  // the last of each
  // In configuration order. OpenRemote chooses its way of building the remote by how many there
  // are.
  std::vector<std::string> fetch;
  // The entry url.B.insteadOf = A is held as (A, B): a URL starting with A gets B in its place.
  std::vector<std::pair<std::string, std::string>> insteadOf, pushInsteadOf;  // (prefix, base)
};

// Reads the snapshot with a plain iterator: libgit2 1.5.1's own lookups
// (git_remote_lookup, git_remote_create) scan it with a regular expression
// whose PCRE2 match data leak, about 20 KB for every entry that does not match.
Result<RemoteConfig> ReadRemoteConfig(git_repository* repo, const std::string& name) {
  const gitlib::Api& g = G();
  Owned<git_config> cfg(g.git_config_free);
  // A snapshot keeps the entries steady while they are read, even if the configuration changes
  // meanwhile.
  if (Error err = Check(g.git_repository_config_snapshot(cfg.out(), repo))) return err;
  Owned<git_config_iterator> it(g.git_config_iterator_free);
  if (Error err = Check(g.git_config_iterator_new(it.out(), cfg.get()))) return err;
  const std::string prefix = "remote." + name + ".";
  RemoteConfig rc;
  git_config_entry* e = nullptr;
  // Lowest precedence first, so the last value read is the one in force.
  while (g.git_config_next(&e, it.get()) == 0) {
    // The entry belongs to the iterator and holds only until the next step, so whatever is kept is
    // copied into a string. A variable written without "=" has a null value and is read as empty.
    std::string_view key = e->name;
    std::string value = e->value ? e->value : "";
    if (key.starts_with(prefix)) {
      // The rest must match a variable name exactly. For a remote "a", the key remote.a.b.url
      // leaves "b.url", so the entry of a remote "a.b" is not mistaken for its own.
      std::string_view var = key.substr(prefix.size());
      if (var == "url" || var == "pushurl") {
        rc.found = true;
        (var == "url" ? rc.url : rc.pushurl) = value;
      } else if (var == "fetch") {
        rc.fetch.push_back(value);
      }
    } else if (key.starts_with("url.")) {
      // The suffixes are in lower case because libgit2 normalizes variable names so, whatever the
      // file says. Each starts with a dot, so a pushinsteadof key does not also match insteadof.
      for (auto [suffix, rules] : {std::pair{std::string_view(".insteadof"), &rc.insteadOf},
                                   std::pair{std::string_view(".pushinsteadof"), &rc.pushInsteadOf}}) {
        // The base between "url." and the suffix must not be empty. In url.B.insteadof, 15
        // characters long, 15 - 4 - 10 leaves the one character "B".
        if (key.size() > 4 + suffix.size() && key.ends_with(suffix)) {
          rules->emplace_back(value, std::string(key.substr(4, key.size() - 4 - suffix.size())));
        }
      }
    }
  }
  return rc;
}

// The URL with its longest matching prefix replaced by that rule's base;
// nullopt when no rule matches.
std::optional<std::string> Rewrite(const std::string& url,
                                   const std::vector<std::pair<std::string, std::string>>& rules) {
  const std::pair<std::string, std::string>* best = nullptr;
  for (const auto& rule : rules) {
    // An empty prefix would match every URL, so such a rule is passed over.
    if (rule.first.empty() || !url.starts_with(rule.first)) continue;
    // Strictly longer, so of two rules with equally long prefixes the earlier one wins.
    if (!best || rule.first.size() > best->first.size()) best = &rule;
  }
  if (!best) return std::nullopt;
  // With the rules (ab, X) and (abc, Y), "abcd" becomes "Yd". The result is not rewritten again.
  return best->second + url.substr(best->first.size());
}

// The URL a remote uses in the direction, as libgit2 1.5.1 resolves it: fetch
// from the url rewritten by insteadOf; push to the pushurl rewritten by
// insteadOf, else to the url rewritten by pushInsteadOf, else as for fetch.
// Empty when the remote has no URL for the direction.
std::string DirectionURL(const RemoteConfig& rc, git_direction dir) {
  // Take url a/r, insteadOf (a/, b/) and pushInsteadOf (a/, c/): a fetch uses b/r and a push c/r.
  // With pushurl a/p the push goes to b/p, since pushInsteadOf does not apply to a pushurl. An
  // empty pushurl counts as none.
  std::string fetch = rc.url.empty() ? "" : Rewrite(rc.url, rc.insteadOf).value_or(rc.url);
  if (dir == GIT_DIRECTION_FETCH) return fetch;
  if (!rc.pushurl.empty()) return Rewrite(rc.pushurl, rc.insteadOf).value_or(rc.pushurl);
  if (!rc.url.empty()) {
    if (auto pushed = Rewrite(rc.url, rc.pushInsteadOf)) return *pushed;
  }
  return fetch;
}

// Stores the text as libgit2's last error before calling Check, so that this failure takes the
// same path as one raised by the library.
Error InvalidRemoteName(const std::string& name) {
  const gitlib::Api& g = G();
  g.git_error_set_str(GIT_ERROR_CONFIG, ("'" + name + "' is not a valid remote name.").c_str());
  return Check(GIT_EINVALIDSPEC);
}

// The call's return value tells whether the test ran and the flag what it found; both must be good
// for the name to pass.
bool ValidRemoteName(const std::string& name) {
  int valid = 0;
  return G().git_remote_name_is_valid(&valid, name.c_str()) == 0 && valid;
}

// The whole of one remote operation, or of one checkout: ended at the
// whole deadline, which its error then names.
class TransferDeadline {
 public:
  explicit TransferDeadline(const Context& ctx, std::string what = "the git transfer")
      : limits_(ctx, GitTransferTimeouts().total, {}, std::move(what)) {}
  // The work has to run on this context rather than the caller's, or the deadline would not reach
  // it.
  const Context& ctx() const { return limits_.ctx(); }
  // Being up to date is an outcome that callers test for, not a failure to be blamed on the
  // deadline, so it passes through unchanged.
  Error Explain(const Error& err) const {
    return err && !ferrors::Is(err, ErrAlreadyUpToDate()) ? limits_.Explain(err) : err;
  }

 private:
  nethttp::DownloadDeadlines limits_;
};

// That many megabytes, kInflationRatio times over.
int64_t InflationBudget(int64_t mb) {
  // A negative limit counts as zero and gives a budget of zero.
  mb = std::max<int64_t>(0, mb);
  constexpr int64_t perMB = kInflationRatio << 20;
  // Dividing the maximum first finds an overflow before it can happen, and a limit too large is
  // capped at the maximum. Were the ratio 10, a limit of 2 would give 2 * 10 * 1048576 = 20971520
  // bytes.
  return mb > std::numeric_limits<int64_t>::max() / perMB ? std::numeric_limits<int64_t>::max() : mb * perMB;
}

// The advertised references that a fetch of the refspecs writes (the tags
// it follows among them) past MaxFetchedRefs(): an error. Each advertised
// entry counts, a name repeated too; peeled entries ("^{}") name no
// reference.
Error CheckFetchedRefs(git_remote* remote, const std::vector<std::string>& refspecs, bool tags) {
  const gitlib::Api& g = G();
  std::vector<git_refspec*> parsed;
  // Frees the parsed refspecs on every return, early errors included. It refers to the vector
  // itself, so specs added after this point are covered too.
  struct Free {
    std::vector<git_refspec*>& specs;
    ~Free() {
      for (git_refspec* s : specs) G().git_refspec_free(s);
    }
  } freeSpecs{parsed};
  for (const std::string& text : refspecs) {
    git_refspec* spec = nullptr;
    // The final 1 parses the text as a fetch refspec, whose source side is the remote's name.
    if (Error err = Check(g.git_refspec_parse(&spec, text.c_str(), 1))) return err;
    parsed.push_back(spec);
  }
  const git_remote_head** heads = nullptr;
  size_t n = 0;
  if (Error err = Check(g.git_remote_ls(&heads, &n, remote))) return err;
  const int64_t max = MaxFetchedRefs();
  int64_t selected = 0;
  for (size_t i = 0; i < n; i++) {
    const std::string_view name = heads[i]->name;
    if (name.ends_with("^{}")) continue;
    // Which tags will be followed is not known before the objects arrive, so every advertised tag
    // counts while tags are on.
    bool written = tags && name.starts_with("refs/tags/");
    // Stops at the first spec that matches, so an entry wanted by several specs counts once.
    for (size_t k = 0; k < parsed.size() && !written; k++) {
      written = g.git_refspec_src_matches(parsed[k], heads[i]->name) != 0;
    }
    // Exactly max references pass; with a limit of 2 the third one written is the error.
    if (written && ++selected > max) {
      return Errorf("invalid git repository, maximum # of git refs exceeded (%d)", max);
    }
  }
  return {};
}

// Declared ahead because the public wrappers call them before their definitions. They set no whole
// deadline themselves and rely on the context handed in.
Error fetchRefspecs(git_repository* repo, const std::string& remoteName, const std::vector<std::string>& refspecs,
                    const Context& ctx, const AuthMethod* auth, bool prune, std::string* defaultBranch);
Error pushRefspecs(git_repository* repo, const std::string& remoteName, const std::vector<std::string>& refspecs,
                   const Context& ctx, const AuthMethod* auth);
Result<std::string> remoteDefaultBranch(git_repository* repo, const std::string& remoteName, const Context& ctx,
                                        const AuthMethod* auth);

}  // namespace

// Returns nothing: a failure is left in op.err, which callers must check before they connect. The
// HTTP callback keeps a bare pointer to auth, so auth must outlive op. A null auth, or one of
// neither kind, sets no credentials.
void Setup(gitlib::Operation& op, const Context& ctx, const AuthMethod* auth) {
  op.ctx = ctx;
  // Bounds a stall, apart from the deadline on the whole operation that ctx may carry.
  op.idleTimeout = GitTransferTimeouts().idle;
  op.maxObjectBytes = MaxCheckoutBytes();
  op.maxInflatedBytes = InflationBudget(features::LIMIT_GIT_SIZE().V(ctx));
  // Packs over SSH are not charged to the byte budget: LIMIT_GIT_SIZE may
  // raise their inflation bound, not lower it below its default.
  op.maxSSHInflatedBytes =
      InflationBudget(std::max(features::LIMIT_GIT_SIZE().V(ctx), features::LIMIT_GIT_SIZE().TypedDefault()));
  // What SSH reads before a pack is held in memory: it is charged as an HTTP
  // answer is.
  if (std::shared_ptr<http::Limiter> budget = http::TransportLimit(ctx); budget && !budget->Unlimited()) {
    // The lambda shares ownership of the limiter, so it stays alive as long as op can call it.
    // Without a limiter, or with an unlimited one, the hook stays unset.
    op.chargeSSHBytes = [budget](int64_t n) { return budget->Acquire(n) ? Error() : http::ErrMaxContentDownloadLimit(); };
  }
  // A redirect may lead nowhere that a configured URL could not.
  op.checkRedirect = [ctx](const nethttp::URL& u) { return egress::CheckFromFeatureFlags(ctx, u.String()); };
  if (auto* h = dynamic_cast<const HTTPAuthMethod*>(auth)) {
    op.setHTTPAuth = [h](nethttp::Request& req) { h->SetAuth(req); };
  }
  if (auto* s = dynamic_cast<const SSHAuthMethod*>(auth)) {
    auto cfg = s->ClientConfig();
    if (cfg.ok()) {
      op.sshUser = cfg->User;
      // The user name is set even when the configuration brings no key.
      if (cfg->Auth) {
        op.sshPrivateKey = cfg->Auth->privateKey;
        op.sshPassphrase = cfg->Auth->passphrase;
      }
      HostKeyCallback cb = cfg->HostKey;
      if (cb) {
        // The callback takes two host arguments; the same host serves for both, followed by the
        // key's SHA-256 fingerprint.
        op.checkHostKey = [cb](const gitlib::HostKey& k) { return cb(k.host, k.host, k.sha256); };
      }
    } else {
      op.Fail(cfg.error());
    }
  }
}

// On success remote holds the opened but not yet connected remote. fetchSpecs, if given, is filled
// only when the remote has at most one fetch line; the lookup for several leaves it untouched.
Error OpenRemote(git_repository* repo, const std::string& name, git_direction dir, Owned<git_remote>& remote,
                 std::vector<std::string>* fetchSpecs) {
  const gitlib::Api& g = G();
  // Checked before the name becomes part of a configuration key.
  if (!ValidRemoteName(name)) return InvalidRemoteName(name);
  auto rc = ReadRemoteConfig(repo, name);
  if (!rc.ok()) return rc.error();
  if (!rc->found) {
    g.git_error_set_str(GIT_ERROR_CONFIG, ("remote '" + name + "' does not exist").c_str());
    return Check(GIT_ENOTFOUND);
  }
  // An in-memory remote holds one fetch refspec, and libgit2 maps pushed and
  // opportunistically fetched references to tracking references through all
  // of them: with several, only its own lookup (and its leak) keeps that.
  if (rc->fetch.size() > 1) return Check(g.git_remote_lookup(remote.out(), repo, name.c_str()));
  std::string url = DirectionURL(*rc, dir);
  // A remote can be found and still lack a URL here, for example when its url entry is empty, or
  // for a fetch when only pushurl is set.
  if (url.empty()) {
    const char* what = dir == GIT_DIRECTION_FETCH ? "fetch" : "push";
    g.git_error_set_str(GIT_ERROR_INVALID, ("Malformed remote '" + name + "' - missing " + what + " URL").c_str());
    return Check(GIT_ERROR);
  }
  git_remote_create_options opts = RemoteCreateOptions();
  opts.repository = repo;
  // DirectionURL has already applied the rewrites, and libgit2 must not apply them a second time.
  // Skipping the default fetchspec keeps a remote without a fetch line from gaining one.
  opts.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF | GIT_REMOTE_CREATE_SKIP_DEFAULT_FETCHSPEC;
  opts.fetchspec = rc->fetch.empty() ? nullptr : rc->fetch[0].c_str();
  if (Error err = Check(g.git_remote_create_with_opts(remote.out(), url.c_str(), &opts))) return err;
  if (fetchSpecs) *fetchSpecs = rc->fetch;
  return {};
}

// A remote counts as existing once it has a url or pushurl entry. A section with only fetch lines
// does not, and those lines are kept.
Error AddRemote(git_repository* repo, const std::string& name, const std::string& url, const std::string& fetchSpec) {
  const gitlib::Api& g = G();
  if (!ValidRemoteName(name)) return InvalidRemoteName(name);
  auto rc = ReadRemoteConfig(repo, name);
  if (!rc.ok()) return rc.error();
  if (rc->found) {
    g.git_error_set_str(GIT_ERROR_CONFIG, ("remote '" + name + "' already exists").c_str());
    return Check(GIT_EEXISTS);
  }
  // The live configuration rather than a snapshot, because it is written to.
  Owned<git_config> cfg(g.git_config_free);
  if (Error err = Check(g.git_repository_config(cfg.out(), repo))) return err;
  std::string prefix = "remote." + name + ".";
  if (Error err = Check(g.git_config_set_string(cfg.get(), (prefix + "url").c_str(), url.c_str()))) return err;
  // Added beside any fetch lines already there: "$^" matches no value.
  return Check(g.git_config_set_multivar(cfg.get(), (prefix + "fetch").c_str(), "$^", fetchSpec.c_str()));
}

Error FetchRefspecs(git_repository* repo, const std::string& remoteName, const std::vector<std::string>& refspecs,
                    const Context& ctx, const AuthMethod* auth, bool prune, std::string* defaultBranch) {
  // One deadline spans opening, connecting and transferring together, so a slow connection leaves
  // less time for the data.
  TransferDeadline deadline(ctx);
  return deadline.Explain(fetchRefspecs(repo, remoteName, refspecs, deadline.ctx(), auth, prune, defaultBranch));
}

Error PushRefspecs(git_repository* repo, const std::string& remoteName, const std::vector<std::string>& refspecs,
                   const Context& ctx, const AuthMethod* auth) {
  TransferDeadline deadline(ctx);
  return deadline.Explain(pushRefspecs(repo, remoteName, refspecs, deadline.ctx(), auth));
}

Result<std::string> RemoteDefaultBranch(git_repository* repo, const std::string& remoteName, const Context& ctx,
                                        const AuthMethod* auth) {
  TransferDeadline deadline(ctx);
  auto branch = remoteDefaultBranch(repo, remoteName, deadline.ctx(), auth);
  // Only a failure goes through Explain; a branch name is returned as it came.
  if (!branch.ok()) return deadline.Explain(branch.error());
  return branch;
}

namespace {

Error fetchRefspecs(git_repository* repo, const std::string& remoteName, const std::vector<std::string>& refspecs,
                    const Context& ctx, const AuthMethod* auth, bool prune, std::string* defaultBranch) {
  const gitlib::Api& g = G();
  Owned<git_remote> remote(g.git_remote_free);
  std::vector<std::string> configured;
  if (Error err = OpenRemote(repo, remoteName, GIT_DIRECTION_FETCH, remote, &configured)) return err;
  gitlib::Operation op;
  Setup(op, ctx, auth);
  if (op.err) return op.err;
  git_fetch_options opts = FetchOptions();
  gitlib::BindCallbacks(opts.callbacks, op);
  // Stated either way, because leaving it unspecified would let the repository's configuration
  // decide.
  opts.prune = prune ? GIT_FETCH_PRUNE : GIT_FETCH_NO_PRUNE;
  opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_AUTO;
  // No refspecs: the remote's configured ones, named as the call's own.
  const std::vector<std::string>& used = refspecs.empty() ? configured : refspecs;
  // Borrows from used, which is either the caller's list or configured; both last until the
  // function returns.
  StrArray specs(used);
  // The advertisement is counted before libgit2 writes any reference; the
  // fetch goes on over the same connection.
  int rc = g.git_remote_connect(remote.get(), GIT_DIRECTION_FETCH, &opts.callbacks, &opts.proxy_opts,
                                &opts.custom_headers);
  if (rc < 0) return Check(rc, &op);
  if (Error err = CheckFetchedRefs(remote.get(), used, opts.download_tags != GIT_REMOTE_DOWNLOAD_TAGS_NONE)) {
    g.git_remote_disconnect(remote.get());
    return err;
  }
  std::string reflog = "fetch " + remoteName;
  // A null list makes libgit2 use the refspecs held by the remote itself.
  rc = g.git_remote_fetch(remote.get(), specs.arr.count == 0 ? nullptr : &specs.arr, &opts, reflog.c_str());
  if (rc < 0) return Check(rc, &op);
  // An error recorded in op counts even though libgit2 reported success.
  if (op.err) return op.err;
  // The advertised list stays readable after the fetch, until the remote connects again.
  std::map<std::string, Hash> heads = RemoteHeads(remote.get());
  if (defaultBranch) {
    // Tells a remote without any reference apart from one that has references but no default
    // branch, which is reported below as ErrReferenceNotFound.
    if (heads.empty()) return ErrEmptyRemoteRepository();
    git_buf buf = GIT_BUF_INIT;
    rc = g.git_remote_default_branch(&buf, remote.get());
    // Copied out before the buffer is released, which happens for every value of rc.
    if (rc == 0) *defaultBranch = std::string(buf.ptr, buf.size);
    g.git_buf_dispose(&buf);
    if (rc == GIT_ENOTFOUND) return ErrReferenceNotFound();
    if (rc < 0) return Check(rc);
  }
  // Checks the caller's own refspecs only, not the configured ones. A source with "*" may match
  // nothing, but an exact one must be advertised under that very name. This runs after the fetch,
  // so the other refspecs may already have been written.
  for (const std::string& s : refspecs) {
    Refspec r = ParseRefspec(s);
    if (r.src.find('*') == std::string::npos && !heads.count(r.src)) {
      return Errorf("couldn't find remote ref %q", r.src);
    }
  }
  // Tested last, so that a missing reference is reported as such and not as nothing new.
  if (op.updatedRefs == 0) return ErrAlreadyUpToDate();
  return {};
}

Error pushRefspecs(git_repository* repo, const std::string& remoteName, const std::vector<std::string>& refspecs,
                   const Context& ctx, const AuthMethod* auth) {
  const gitlib::Api& g = G();
  Owned<git_remote> remote(g.git_remote_free);
  if (Error err = OpenRemote(repo, remoteName, GIT_DIRECTION_PUSH, remote)) return err;
  gitlib::Operation op;
  Setup(op, ctx, auth);
  if (op.err) return op.err;
  git_push_options opts = PushOptions();
  gitlib::BindCallbacks(opts.callbacks, op);
  int rc = g.git_remote_connect(remote.get(), GIT_DIRECTION_PUSH, &opts.callbacks, nullptr, nullptr);
  if (rc < 0) return Check(rc, &op);
  // What the server has now, against which the loop decides whether a push would change anything.
  std::map<std::string, Hash> heads = RemoteHeads(remote.get());
  bool changes = false;
  for (const std::string& s : refspecs) {
    Refspec r = ParseRefspec(s);
    auto it = heads.find(r.dst);
    if (r.src.empty()) {
      // An empty source deletes the destination, which is a change only if the server has it.
      changes = changes || it != heads.end();
      continue;
    }
    git_oid oid;
    // The source must be the full name of a local reference; a short name or a bare hash fails
    // here, before anything is sent.
    if (Error err = Check(g.git_reference_name_to_id(&oid, repo, r.src.c_str()))) {
      g.git_remote_disconnect(remote.get());
      return err;
    }
    // If the server's main and the local source are both at the same commit, nothing changes. A
    // missing destination or another hash makes the push necessary, and one such refspec is enough
    // to send the whole list.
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
  // libgit2 reports a reference refused by the server through a callback rather than the return
  // value, so an error left in op still has to count.
  return op.err;
}

Result<std::string> remoteDefaultBranch(git_repository* repo, const std::string& remoteName, const Context& ctx,
                                        const AuthMethod* auth) {
  const gitlib::Api& g = G();
  Owned<git_remote> remote(g.git_remote_free);
  if (Error err = OpenRemote(repo, remoteName, GIT_DIRECTION_FETCH, remote)) return err;
  gitlib::Operation op;
  Setup(op, ctx, auth);
  if (op.err) return op.err;
  git_remote_callbacks cb = RemoteCallbacks();
  gitlib::BindCallbacks(cb, op);
  int rc = g.git_remote_connect(remote.get(), GIT_DIRECTION_FETCH, &cb, nullptr, nullptr);
  if (rc < 0) return Check(rc, &op);
  git_buf buf = GIT_BUF_INIT;
  rc = g.git_remote_default_branch(&buf, remote.get());
  // The name is copied, then buffer and connection are released, and only then is rc judged, so
  // that no outcome skips the cleanup.
  std::string name = rc == 0 ? std::string(buf.ptr, buf.size) : "";
  g.git_buf_dispose(&buf);
  g.git_remote_disconnect(remote.get());
  // Having no default branch is taken here to mean an empty remote, whereas fetchRefspecs looks at
  // the reference list first.
  if (rc == GIT_ENOTFOUND) return ErrEmptyRemoteRepository();
  if (rc < 0) return Check(rc);
  return name;
}

}  // namespace

// Writes the commit's files into the working copy but leaves HEAD and the branches alone; moving
// them is up to the caller, as PullBranch does.
Error CheckoutTree(git_repository* repo, const Hash& commit, bool force, const Context& ctx) {
  const gitlib::Api& g = G();
  TransferDeadline deadline(ctx, "the git checkout");
  // Comes before the checkout, so that a commit over the limit leaves the working copy untouched.
  if (Error err = CheckFilesLimit(repo, commit)) return err;
  git_oid oid = ToOid(commit);
  Owned<git_object> obj(g.git_object_free);
  if (Error err = Check(g.git_object_lookup(obj.out(), repo, &oid, GIT_OBJECT_COMMIT))) return err;
  git_checkout_options opts = CheckoutOptions();
  // Force overwrites local changes. Otherwise a conflicting local change stops the checkout, while
  // files missing from the working copy are written again.
  opts.checkout_strategy = force ? GIT_CHECKOUT_FORCE : (GIT_CHECKOUT_SAFE | GIT_CHECKOUT_RECREATE_MISSING);
  return deadline.Explain(gitlib::CheckoutTreeWithin(g, deadline.ctx(), repo, obj.get(), opts));
}

// An empty branchRef means the remote's default branch. That query, the fetch and the checkout run
// one after another, each under a deadline of its own, so the whole may take longer than one of
// them allows.
Error PullBranch(git_repository* repo, const std::string& remoteName, const std::string& branchRef, bool force,
                 const Context& ctx, const AuthMethod* auth) {
  const gitlib::Api& g = G();
  std::string src = branchRef;
  if (src.empty()) {
    auto def = RemoteDefaultBranch(repo, remoteName, ctx, auth);
    if (!def.ok()) return def.error();
    src = *def;
  }
  // "refs/heads/" has 11 characters: refs/heads/feature/x gives feature/x. Other names keep only
  // their last part, so refs/pull/7/head gives head, and a name without a slash stays whole.
  std::string short_ = src.rfind("refs/heads/", 0) == 0 ? src.substr(11) : src.substr(src.rfind('/') + 1);
  std::string tracking = "refs/remotes/" + remoteName + "/" + short_;
  // The plus sign lets the tracking reference follow a branch rewritten on the server; whether the
  // local branch may follow is decided further down.
  Error fetchErr = FetchRefspecs(repo, remoteName, {"+" + src + ":" + tracking}, ctx, auth, false);
  // A fetch that brings nothing new does not end the pull: an earlier fetch may have moved the
  // tracking reference past the local branch.
  if (fetchErr && !ferrors::Is(fetchErr, ErrAlreadyUpToDate())) return fetchErr;
  git_oid remoteOid;
  if (Error err = Check(g.git_reference_name_to_id(&remoteOid, repo, tracking.c_str()))) return err;
  Owned<git_reference> head(g.git_reference_free);
  // Resolves HEAD to the branch it names, and fails on a repository without a first commit.
  if (Error err = Check(g.git_repository_head(head.out(), repo))) return err;
  const git_oid* local = g.git_reference_target(head.get());
  if (local && g.git_oid_equal(local, &remoteOid)) return ErrAlreadyUpToDate();
  // The answer is 1 only if the remote commit descends from the local one. An error, which is
  // negative, is thus refused like a diverged history.
  if (local && !force && g.git_graph_descendant_of(repo, &remoteOid, local) != 1) return ErrNonFastForwardUpdate();
  // The files go first: if the checkout fails, the branch still names the old commit.
  if (Error err = CheckoutTree(repo, FromOid(remoteOid), force, ctx)) return err;
  Owned<git_reference> moved(g.git_reference_free);
  std::string headName = g.git_reference_name(head.get());
  // A detached HEAD has no branch to move, so HEAD itself is set to the new commit.
  if (headName == "HEAD") return Check(g.git_repository_set_head_detached(repo, &remoteOid));
  // The 1 allows the existing branch to be overwritten; without it the call would fail because the
  // name is taken.
  return Check(g.git_reference_create(moved.out(), repo, headName.c_str(), &remoteOid, 1, "pull: fast-forward"));
}

}  // namespace tarqo::git::lg
