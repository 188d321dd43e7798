// Git repository URL forms: the scp-like SSH form ("user@host:owner/repo")
// and the HTTP(S) form. The expressions are compiled once and shared.
#pragma once

#include <string>
#include <string_view>

namespace tarqo::git::url {

// The named parts of an scp-like URL; a part that took no part in the match is empty.
struct ScpLikeComponents {
  std::string user;
  std::string host;
  std::string port;
  std::string path;

  bool operator==(const ScpLikeComponents&) const = default;
};

// True when the text has no scheme head ("x://") and is in the scp-like form.
bool IsSSH(std::string_view url);

// The parts of an scp-like URL; meant for texts where IsSSH holds.
ScpLikeComponents FindScpLikeComponents(std::string_view url);

// True when the whole text is "http(s)://host[:port]/path" with a non-empty path after "/".
bool IsHTTP(std::string_view url);

// Compiles the expressions; start-up calls it so that no request pays for it.
void Init();

}  // namespace tarqo::git::url
