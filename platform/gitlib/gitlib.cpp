/*
 * Opens libgit2 at run time, fills the function table that callers use for each call, and makes
 * the process-wide settings. Load does this once and keeps the outcome; the other functions work
 * on its table. Callbacks report through two channels: an Operation or CheckoutWatch holds the
 * first error, and CallbackFaults holds an exception for the current thread. LastError and
 * CheckoutTreeWithin turn both back into what the caller sees once the libgit2 call has returned.
 */
#include "gitlib/gitlib.h"

#include <dlfcn.h>

#include <atomic>
#include <utility>

#include "gitlib/api.h"
#include "gitlib/transport.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"

namespace gitlib {

using ::tarqo::Errorf;
using ::tarqo::Sprintf;

namespace {

// Kept apart from the static in Load so that Loaded() can answer without causing a load. It is set
// after Configure succeeds, so a failed load leaves it false.
std::atomic<bool> loadedFlag{false};

// A scheme that this process does not serve: the transport callback refuses.
int RefuseScheme(git_transport**, git_remote*, void* param) {
  // param is the scheme name that Configure registered, a string literal, so it is valid whenever
  // libgit2 calls back.
  return CallbackFaults().Guard(int(GIT_ENOTFOUND), [&] {
    const Api* g = *Load();
    g->git_error_set_str(GIT_ERROR_NET, Sprintf("unsupported scheme \"%s\"", static_cast<const char*>(param)).c_str());
    return GIT_ENOTFOUND;
  });
}

// The checkout running on this thread under CheckoutTreeWithin, if any.
struct CheckoutWatch {
  const Context& ctx;
  Error err;
  // ctx's error once it ended: the checkout then stops.
  int Check() {
    if (Error e = ctx.Err()) {
      // Later checks may fail as well; the first error is the one that CheckoutTreeWithin returns.
      if (!err) err = std::move(e);
      return GIT_EUSER;
    }
    return 0;
  }
};
// The filter is registered once for the process and receives no payload of ours, so this pointer
// is how it finds the context. It is null outside CheckoutTreeWithin, and the filter then just
// passes.
thread_local CheckoutWatch* currentCheckout = nullptr;

// A filter that never applies: libgit2 asks it about every file it writes
// into a working tree, which is where a running checkout can be stopped.
int CheckoutFilterCheck(git_filter*, void**, const git_filter_source* src, const char**) {
  return CallbackFaults().Guard(int(GIT_EUSER), [&] {
    CheckoutWatch* w = currentCheckout;
    // Filters are also asked when content goes from the working tree into the object database; the
    // mode test leaves those calls alone.
    if (w && (**Load()).git_filter_source_mode(src) == GIT_FILTER_TO_WORKTREE && w->Check() < 0) return int(GIT_EUSER);
    return int(GIT_PASSTHROUGH);
  });
}

// Runs inside the initializer of Load's static, so nothing called from here may call Load again;
// that is why the table comes in as an argument.
Error Configure(const Api& g) {
  if (g.git_libgit2_init() < 0) return LastError(g, -1);
  // The function is variadic, so the cast matters: libgit2 reads this argument as ssize_t.
  if (g.git_libgit2_opts(GIT_OPT_SET_CACHE_MAX_SIZE, static_cast<ssize_t>(kObjectCacheBytes)) < 0) {
    return LastError(g, -1);
  }
  for (const char* scheme : {"http", "https"}) {
    int rc = g.git_transport_register(scheme, HTTPTransportCallback, nullptr);
    if (rc < 0) return LastError(g, rc);
  }
  // libgit2 takes an scp-like remote ("host:path") to the "ssh" entry too.
  if (int rc = g.git_transport_register("ssh", SSHTransportCallback, nullptr); rc < 0) {
    return LastError(g, rc);
  }
  // libgit2's other built-in schemes cannot be removed from its table; a
  // registration in front of each refuses them. Local paths never reach
  // libgit2: the git layer refuses them before.
  static const char* const refused[] = {"git", "file", "ssh+git", "git+ssh"};
  for (const char* scheme : refused) {
    int rc = g.git_transport_register(scheme, RefuseScheme, const_cast<char*>(scheme));
    if (rc < 0) return LastError(g, rc);
  }
  // libgit2 keeps the definition for the life of the process.
  static git_filter* const filter = [] {
    auto* f = new git_filter{};
    f->version = GIT_FILTER_VERSION;
    f->check = CheckoutFilterCheck;
    return f;
  }();
  if (int rc = g.git_filter_register("tarqo-checkout-context", filter, 1000); rc < 0) return LastError(g, rc);
  return {};
}

}  // namespace

bool Loaded() { return loadedFlag.load(); }

Result<const Api*> Load() {
  // The static makes concurrent first callers wait for one load. A failure is kept too: later
  // calls return the same error and do not try again.
  static const Result<const Api*> loaded = []() -> Result<const Api*> {
    void* h = dlopen("libgit2.so.1.5", RTLD_NOW | RTLD_LOCAL);
    if (!h) h = dlopen("libgit2.so", RTLD_NOW | RTLD_LOCAL);
    if (!h) return Errorf("cannot load libgit2: %s", dlerror());
    auto* g = new Api();
    std::string missing;
#define GITLIB_RESOLVE(f)                                                   \
  g->f = reinterpret_cast<decltype(&::f)>(dlsym(h, #f));                    \
  if (!g->f && missing.empty()) missing = #f;
    // Expands to one lookup per listed name and remembers the first that is absent. The return
    // below must come before Configure, which calls through these pointers.
    GITLIB_FUNCTIONS(GITLIB_RESOLVE)
#undef GITLIB_RESOLVE
    if (!missing.empty()) return Errorf("cannot load libgit2: %s is missing", missing);
    if (Error err = Configure(*g)) return Errorf("cannot set up libgit2: %w", err);
    loadedFlag.store(true);
    return static_cast<const Api*>(g);
  }();
  return loaded;
}

tarqo::CallbackFault& CallbackFaults() {
  thread_local tarqo::CallbackFault faults;
  return faults;
}

void RethrowCallbackFault() { CallbackFaults().Rethrow(); }

// The order matters: a callback's exception comes first, then the operation's own error, and
// libgit2's text last, since after a callback stopped the call that text says little. The message
// is copied because libgit2 owns it and may replace it.
Error LastError(const Api& g, int code, Operation* op) {
  RethrowCallbackFault();
  if (op && op->err) return op->err;
  const git_error* e = g.git_error_last();
  std::string msg = e && e->message ? e->message : Sprintf("libgit2 error %d", code);
  GitError payload{code, e ? e->klass : 0};
  return Error::WithPayload(std::move(msg), payload);
}

int CodeOf(const Error& err) {
  const GitError* g = tarqo::ferrors::As<GitError>(err);
  return g ? g->code : 0;
}

namespace {

// Ends a transfer once its context ends.
int CheckContext(Operation* op) {
  // The negative return makes libgit2 abandon the transfer; the context's error waits in op for
  // LastError to hand back.
  if (Error err = op->ctx.Err()) {
    op->Fail(err);
    return GIT_EUSER;
  }
  return 0;
}

int OnTransfer(const git_indexer_progress*, void* payload) { return CheckContext(static_cast<Operation*>(payload)); }
int OnSideband(const char*, int, void* payload) { return CheckContext(static_cast<Operation*>(payload)); }
int OnPushTransfer(unsigned int, unsigned int, size_t, void* payload) {
  return CheckContext(static_cast<Operation*>(payload));
}

// Each reference that a fetch writes or prunes: 500,000 of them take minutes.
int OnUpdateTips(const char*, const git_oid*, const git_oid*, void* payload) {
  auto* op = static_cast<Operation*>(payload);
  // Checked before counting, so a reference at which the context has ended is not added to
  // updatedRefs.
  if (int rc = CheckContext(op)) return rc;
  op->updatedRefs++;
  return 0;
}

int OnPushUpdate(const char* ref, const char* status, void* payload) {
  // A null status means that the server accepted the reference. A refusal is recorded but 0 is
  // returned, so the other references are still reported; callers must look at op.err even when
  // the push itself succeeds.
  if (status) static_cast<Operation*>(payload)->Fail(Errorf("failed to update ref %s: %s", ref, status));
  return 0;
}

}  // namespace

void BindCallbacks(git_remote_callbacks& cb, Operation& op) {
  cb.transfer_progress = OnTransfer;
  cb.sideband_progress = OnSideband;
  cb.push_transfer_progress = OnPushTransfer;
  cb.update_tips = [](const char* ref, const git_oid* a, const git_oid* b, void* payload) {
    return CallbackFaults().Guard(int(GIT_EUSER), [&] { return OnUpdateTips(ref, a, b, payload); });
  };
  cb.push_update_reference = [](const char* ref, const char* status, void* payload) {
    return CallbackFaults().Guard(int(GIT_EUSER), [&] { return OnPushUpdate(ref, status, payload); });
  };
  // libgit2 keeps this bare address, so op must outlive every call that uses these callbacks.
  cb.payload = &op;
}

bool Bound(const git_remote_callbacks& cb) {
  // The address of OnTransfer serves as the mark: payload may be cast to Operation only when this
  // function is the one installed.
  return cb.transfer_progress == OnTransfer && cb.payload != nullptr;
}

Error CheckoutTreeWithin(const Api& g, const Context& ctx, git_repository* repo, const git_object* tree,
                         git_checkout_options& opts) {
  CheckoutWatch watch{ctx, {}};
  opts.notify_flags |= GIT_CHECKOUT_NOTIFY_UPDATED;
  // The payload is a local of this call, so opts is good for this one checkout; another call sets
  // it anew.
  opts.notify_payload = &watch;
  opts.notify_cb = [](git_checkout_notify_t, const char*, const git_diff_file*, const git_diff_file*,
                      const git_diff_file*, void* payload) {
    return CallbackFaults().Guard(int(GIT_EUSER), [&] { return static_cast<CheckoutWatch*>(payload)->Check(); });
  };
  if (Error err = ctx.Err()) return err;
  // The previous watch is put back right after the checkout, so calls may nest. This has to happen
  // before the rethrow below, which could otherwise leave the pointer at a dead local.
  CheckoutWatch* outer = std::exchange(currentCheckout, &watch);
  const int rc = g.git_checkout_tree(repo, tree, &opts);
  currentCheckout = outer;
  RethrowCallbackFault();
  // A checkout that finished counts as success, even if the context ended after the last check.
  if (rc >= 0) return {};
  return watch.err ? watch.err : LastError(g, rc);
}

Result<std::string> CurrentHead(const std::string& dir) {
  auto loaded = Load();
  if (!loaded.ok()) return Errorf("could not open git repository: %w", loaded.error());
  const Api& g = **loaded;
  git_repository* repo = nullptr;
  int rc = g.git_repository_open_ext(&repo, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc != 0) return Errorf("could not open git repository: %w", LastError(g, rc));
  git_oid oid;
  rc = g.git_reference_name_to_id(&oid, repo, "HEAD");
  Error err;
  // The error is built before the repository is freed, while libgit2's last error is still that of
  // the lookup. HEAD on a branch without commits ends here.
  if (rc != 0) err = Errorf("could not get the current git HEAD: %w", LastError(g, rc));
  g.git_repository_free(repo);
  if (err) return err;
  char hex[GIT_OID_HEXSZ + 1];
  g.git_oid_tostr(hex, sizeof hex, &oid);
  return std::string(hex);
}

}  // namespace gitlib
