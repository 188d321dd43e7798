// Reads arbitrary text as an SSH remote. A remote that parses has a host, a
// port in range and a path, and no NUL in what goes to the server; the
// command line of its path, read back as a shell reads single quotes and
// backslashes, gives the path again byte for byte.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gitlib/ssh_remote.h"

namespace {

// The words of a command line made only of quoted and backslashed parts.
std::string Unquote(const std::string& s, size_t from) {
  std::string out;
  bool quoted = false;
  for (size_t i = from; i < s.size(); i++) {
    if (s[i] == '\'') {
      quoted = !quoted;
    } else if (!quoted && s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (!quoted) {
      std::abort();  // a byte the shell would read as syntax
    } else {
      out += s[i];
    }
  }
  if (quoted) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto r = gitlib::ParseSSHRemote(text);
  if (!r.ok()) return 0;
  if (r->host.empty() || r->path.empty() || r->port < 1 || r->port > 65535) std::abort();
  if (r->path.find('\0') != std::string::npos || r->user.find('\0') != std::string::npos) std::abort();
  const std::string command = gitlib::SSHCommand("upload-pack", r->path);
  const std::string head = "git-upload-pack ";
  if (command.compare(0, head.size(), head) != 0 || Unquote(command, head.size()) != r->path) std::abort();
  return 0;
}
