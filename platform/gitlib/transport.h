// The smart HTTP subtransport of libgit2 over the installed nethttp transport.
#pragma once

#include "gitlib/api.h"

namespace gitlib {

// libgit2's transport callback for "http" and "https".
int HTTPTransportCallback(git_transport** out, git_remote* owner, void* param);

}  // namespace gitlib
