// The one binding of libgit2 in the process. The library is opened on first
// use, so that commands that touch no repository never load it; at that first
// load the process-wide settings are made: one object cache for every
// repository, and the table of transports by URL scheme ("http" and "https"
// over the transport that the caller installed, "ssh" and the scp-like form
// over libssh, itself opened on the first SSH transfer; every other scheme
// refused).
//
// This header is light; api.h gives the function table for .cpp files.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace nethttp {
class Transport;
struct Request;
struct URL;
}  // namespace nethttp

namespace gitlib {

using ::tarqo::Context;
using ::tarqo::Error;
using ::tarqo::Result;

// The size of the one object cache that all repositories share (96 MiB).
inline constexpr long long kObjectCacheBytes = 100663296;

// Installs the maker of the HTTP transport that carries every "http" and
// "https" exchange of libgit2. Does not load libgit2; the transport is made at
// the first load. Call it before the first load (start-up does).
void SetHTTPTransportFactory(std::function<std::shared_ptr<nethttp::Transport>()> factory);

// True once libgit2 has been loaded in this process.
bool Loaded();

// An SSH host key as the server showed it.
struct HostKey {
  std::string sha256;  // the SHA-256 digest of the key's wire encoding (raw bytes)
  std::string host;    // the host name connected to
};

// What one remote operation (clone, fetch, push, ls) carries into the
// callbacks of libgit2: its context (budget, cancellation), its credentials,
// and the first error that a callback raised, so that the caller gets back
// that error value rather than libgit2's text.
struct Operation {
  Context ctx;
  // Puts credentials on each HTTP request; empty leaves the request as it is
  // (credentials written in the URL are used then).
  std::function<void(nethttp::Request&)> setHTTPAuth;
  // SSH public-key login; empty user means no SSH credentials (a user named
  // in the URL, if any, and no key).
  std::string sshUser;
  std::string sshPrivateKey;  // PEM or OpenSSH text
  std::string sshPassphrase;
  // Accepts or refuses the server's host key; empty leaves it to
  // ~/.ssh/known_hosts.
  std::function<Error(const HostKey&)> checkHostKey;
  // Approves each address that an HTTP redirect leads to before it is
  // followed; empty approves every one. Only the first request of a
  // transfer follows redirects, and what setHTTPAuth adds never goes to
  // another origin.
  std::function<Error(const nethttp::URL&)> checkRedirect;
  // The longest wait for the next byte of the transfer: of one HTTP
  // exchange (its answer's headers first), of an SSH connection while a
  // read, a write or the login waits on it. Zero: as long as ctx allows.
  tarqo::Duration idleTimeout;
  // What the packs of the transfer's upload-pack answers may inflate to,
  // counted from the sizes they declare before libgit2 reads them: one
  // commit, tag or delta result, and everything together (objects, delta
  // results and an entry per object) over HTTP and over SSH.
  int64_t maxObjectBytes = 0;
  int64_t maxInflatedBytes = 0;
  int64_t maxSSHInflatedBytes = 0;
  // Charges what an SSH connection reads outside the pack guard (the
  // advertisement, a push's report: libgit2 keeps it all in memory) to the
  // byte budget that the transfer's HTTP answers are charged to; an error
  // once the budget is used up. Empty: no budget, and maxSSHInflatedBytes
  // alone bounds those bytes.
  std::function<Error(int64_t)> chargeSSHBytes;

  // The first error raised inside a callback.
  Error err;
  void Fail(Error e) {
    if (!err) err = std::move(e);
  }

  Operation() = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // References that the transfer changed (fetch: updated tips).
  int updatedRefs = 0;
  // Internal: what the packs of the transfer declared so far.
  int64_t inflatedBytes = 0;
};

// The hash that HEAD of the repository at exactly dir names (no search in
// parent directories), as 40 hexadecimal digits.
Result<std::string> CurrentHead(const std::string& dir);

}  // namespace gitlib
