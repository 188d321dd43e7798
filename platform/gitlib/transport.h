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

}  // namespace gitlib
