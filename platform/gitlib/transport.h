// The smart subtransports of libgit2 that this process carries itself:
// HTTP over the installed nethttp transport, SSH over libssh.
#pragma once

#include "gitlib/api.h"

namespace gitlib {

// libgit2's transport callback for "http" and "https".
int HTTPTransportCallback(git_transport** out, git_remote* owner, void* param);

// libgit2's transport callback for "ssh" (and the scp-like form).
int SSHTransportCallback(git_transport** out, git_remote* owner, void* param);

// The operation that the remote callbacks of the transfer carry (BindCallbacks),
// or null.
Operation* CurrentOperation(const Api& g, git_transport* owner);

// Fails a subtransport call: the operation keeps the error, libgit2 gets its text.
int Fail(const Api& g, Operation* op, const Error& err);

// F as libgit2 runs it: an exception it raises is kept for the thread
// (CallbackFaults) and the call fails.
template <auto F>
struct Guarded;
template <class... A, int (*F)(A...)>
struct Guarded<F> {
  static int Call(A... args) {
    return CallbackFaults().Guard(-1, [&] { return F(args...); });
  }
};

using ActionFunc = int (*)(git_smart_subtransport_stream**, git_smart_subtransport*, const char*,
                          git_smart_service_t);

// Makes a subtransport T (first member `git_smart_subtransport base`, then
// `git_transport* owner`) whose streams Action opens; closing it does
// nothing, freeing it deletes it.
template <class T, ActionFunc Action>
int MakeSubtransport(git_smart_subtransport** out, git_transport* owner, void*) {
  T* sub = CallbackFaults().Guard<T*>(nullptr, [] { return new T(); });
  if (!sub) return -1;
  sub->base.action = Guarded<Action>::Call;
  sub->base.close = [](git_smart_subtransport*) { return 0; };
  sub->base.free = [](git_smart_subtransport* base) { delete reinterpret_cast<T*>(base); };
  sub->owner = owner;
  *out = &sub->base;
  return 0;
}

}  // namespace gitlib
