// Where an SSH remote is and what runs there: the parts of
// "ssh://[user@]host[:port]/path" and of the scp-like "[user@]host:path",
// and the command line of a git service on the path.
#pragma once

#include <string>
#include <string_view>

#include "utils/ferrors/result.h"

namespace gitlib {

struct SSHRemote {
  std::string user;  // empty when the URL names none
  std::string host;  // without the brackets of an IPv6 address
  int port = 22;
  std::string path;  // as the server's git takes it
};

// Reads the remote's URL as libgit2 did: in the URL form, the user and the
// path are percent-decoded and a path "/~user/x" goes as "~user/x"; in the
// scp-like form, the host ends at the first colon outside brackets and the
// path is taken as written. The user ends at the host's last "@"; a
// password after the user is dropped (never sent).
tarqo::Result<SSHRemote> ParseSSHRemote(std::string_view url);

// "git-upload-pack '/srv/x.git'": the service and the path quoted for the
// server's shell as git quotes it ("'" and "!" outside the quotes).
std::string SSHCommand(std::string_view service, std::string_view path);

}  // namespace gitlib
