#include "nethttp/cert_roots.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace nethttp {

namespace {

bool ReadWhole(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return false;
  *out = s.str();
  return true;
}

// Only the certificate blocks: other text (keys, notes, DER files) would
// stop the TLS library from reading the rest.
void AppendCertificates(const std::string& text, std::string* out) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string::npos) {
    size_t end = text.find(kEnd, at + kBegin.size());
    if (end == std::string::npos) return;
    end += kEnd.size();
    out->append(text, at, end - at).push_back('\n');
    at = end;
  }
}

std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t colon = list.find(':', start);
    if (colon == std::string::npos) colon = list.size();
    if (colon > start) out.push_back(list.substr(start, colon - start));
    start = colon + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> ReadRoots(const std::string& certFile, const std::string& certDir,
                                     const std::vector<std::string>& defaultFiles,
                                     const std::vector<std::string>& defaultDirs) {
  if (certFile.empty() && certDir.empty()) return std::nullopt;
  std::string pem;
  std::vector<std::string> files = certFile.empty() ? defaultFiles : std::vector<std::string>{certFile};
  for (const std::string& f : files) {
    std::string text;
    if (!ReadWhole(f, &text)) continue;
    AppendCertificates(text, &pem);
    break;
  }
  std::vector<std::string> dirs = certDir.empty() ? defaultDirs : SplitList(certDir);
  for (const std::string& d : dirs) {
    DIR* dir = opendir(d.c_str());
    if (!dir) continue;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    closedir(dir);
    for (const std::string& name : names) {
      std::string text;
      if (ReadWhole(d + "/" + name, &text)) AppendCertificates(text, &pem);
    }
  }
  return pem;
}

const std::optional<std::string>& EnvironmentRoots() {
  static const auto* roots = new std::optional<std::string>([] {
    auto env = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
    return ReadRoots(env("SSL_CERT_FILE"), env("SSL_CERT_DIR"),
                     {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                      "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem",
                      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"},
                     {"/etc/ssl/certs", "/etc/pki/tls/certs"});
  }());
  return *roots;
}

}  // namespace nethttp
