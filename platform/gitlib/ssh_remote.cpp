/*
 * Splits the URL of an SSH remote into user, host, port and path, and builds the command line that
 * runs a git service on that path. ParseSSHRemote picks the form by the scheme; both forms cut the
 * string at its delimiters and then meet the same final checks of path, user and host. Only the
 * URL form decodes percent escapes, and only after cutting, so an escaped delimiter stays data.
 * The first check that fails ends the parse with its error.
 */
#include "gitlib/ssh_remote.h"

#include <cctype>

#include "nethttp/url.h"
#include "utils/sprintf.h"

namespace gitlib {

using ::tarqo::Error;
using ::tarqo::Result;

namespace {

Result<std::string> Unescape(std::string_view s) {
  auto r = nethttp::PathUnescape(s);
  if (!r.ok()) return tarqo::Errorf("malformed SSH URL: %w", r.error());
  return r;
}

// "user[:password]@host" split at the last "@": the user (password dropped)
// and the host part.
Error SplitUser(std::string_view hostPart, std::string* user, std::string_view* rest, bool unescape) {
  const size_t at = hostPart.rfind('@');
  if (at == std::string_view::npos) {
    *rest = hostPart;
    return {};
  }
  std::string_view info = hostPart.substr(0, at);
  // With no colon, find gives npos and substr keeps the whole text. Cutting before decoding lets a
  // "%3A" stay in the user.
  info = info.substr(0, info.find(':'));
  *rest = hostPart.substr(at + 1);
  if (!unescape) {
    *user = std::string(info);
    return {};
  }
  TARQO_ASSIGN_OR_RETURN(*user, Unescape(info));
  return {};
}

// "[v6]" without its brackets; an error for a host that is empty or holds
// characters no host name has.
Result<std::string> Host(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) return Error::New("malformed SSH URL: no host");
  for (char c : h) {
    // Through a signed char, bytes from 0x80 up would be negative and fail the "<= ' '" test as if
    // they were control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f || c == '[' || c == ']' || c == '/' || c == '@') {
      return Error::New("malformed SSH URL: invalid host");
    }
  }
  return std::string(h);
}

bool HasSSHScheme(std::string_view url) {
  static constexpr std::string_view kScheme = "ssh://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

Result<SSHRemote> ParseSSHRemote(std::string_view url) {
  SSHRemote r;
  std::string_view hostPort;
  if (HasSSHScheme(url)) {
    std::string_view rest = url.substr(6);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return Error::New("malformed SSH URL: no path");
    TARQO_RETURN_IF_ERROR(SplitUser(rest.substr(0, slash), &r.user, &hostPort, true));
    std::string_view path = rest.substr(slash);
    // Tested before decoding: "/~bob/x" becomes "~bob/x", while "/%7Ebob/x" keeps its slash.
    if (path.size() > 1 && path[1] == '~') path.remove_prefix(1);
    TARQO_ASSIGN_OR_RETURN(r.path, Unescape(path));
    // The port follows the last colon outside brackets.
    const size_t close = hostPort.rfind(']');
    const size_t colon = hostPort.rfind(':');
    // In "[::1]" the last colon is before the bracket, so there is no port; in "[::1]:22" it comes
    // after.
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
      std::string_view port = hostPort.substr(colon + 1);
      hostPort = hostPort.substr(0, colon);
      // "host:" with nothing after the colon keeps the default port.
      if (!port.empty()) {
        int n = 0;
        for (char c : port) {
          // Testing n before it grows keeps it at 655359 or less, so a long run of digits cannot
          // overflow int.
          if (c < '0' || c > '9' || n > 65535) return Error::New("malformed SSH URL: invalid port");
          n = n * 10 + (c - '0');
        }
        if (n < 1 || n > 65535) return Error::New("malformed SSH URL: invalid port");
        r.port = n;
      }
    }
  } else {
    // The host part ends at the first colon outside brackets.
    size_t colon = std::string_view::npos;
    bool bracket = false;
    for (size_t i = 0; i < url.size(); i++) {
      if (url[i] == '[') bracket = true;
      else if (url[i] == ']') bracket = false;
      else if (url[i] == ':' && !bracket) {
        colon = i;
        break;
      }
    }
    if (colon == std::string_view::npos) return Error::New("malformed SSH URL: no path");
    TARQO_RETURN_IF_ERROR(SplitUser(url.substr(0, colon), &r.user, &hostPort, false));
    r.path = std::string(url.substr(colon + 1));
  }
  // Only the scp-like form can get here with an empty path, as "host:" does; a URL's path keeps at
  // least its "/" or "~".
  if (r.path.empty()) return Error::New("malformed SSH URL: no path");
  // The command line and the user name end at a NUL.
  if (r.path.find('\0') != std::string::npos) return Error::New("malformed SSH URL: invalid path");
  if (r.user.find('\0') != std::string::npos) return Error::New("malformed SSH URL: invalid user");
  TARQO_ASSIGN_OR_RETURN(r.host, Host(hostPort));
  return r;
}

std::string SSHCommand(std::string_view service, std::string_view path) {
  std::string out = "git-" + std::string(service) + " '";
  for (char c : path) {
    // Each of these closes the quotes, adds the character behind a backslash and opens them again:
    // a'b becomes 'a'\''b'.
    if (c == '\'' || c == '!') {
      out += "'\\";
      out += c;
      out += '\'';
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace gitlib
