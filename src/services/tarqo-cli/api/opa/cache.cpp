// The on-disk bundle cache.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "nethttp/url.h"
#include "services/tarqo-cli/api/opa/opa.h"
#include "utils/osfile.h"
#include "utils/sprintf.h"

namespace tarqo::opa {

namespace {

constexpr std::string_view kSuffix = ".tar.gz";

void PrintErr(const std::string& msg) { std::fprintf(stderr, "%s\n", msg.c_str()); }

std::string EntryDir(const std::string& base, const std::string& baseURL, const std::string& resource) {
  return base + "/" + nethttp::PathEscape("s" + baseURL + "/p" + resource);
}

}  // namespace

std::pair<std::optional<Bundle>, std::string> persistentCache::get(const std::string& baseURL,
                                                                   const std::string& resource,
                                                                   const VerificationConfig* verification) {
  std::string dir = EntryDir(base, baseURL, resource);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {std::nullopt, ""};
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  if (names.size() != 1) return {std::nullopt, ""};
  const std::string& name = names[0];
  std::string file = dir + "/" + name;
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {std::nullopt, ""};
  if (name.size() < kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return {std::nullopt, ""};
  auto etag = nethttp::PathUnescape(std::string_view(name).substr(0, name.size() - kSuffix.size()));
  if (!etag.ok()) return {std::nullopt, ""};
  auto bytes = ReadFile(file);
  if (!bytes.ok()) return {std::nullopt, ""};
  rego::bundle::ReaderOptions ro;
  ro.regoVersion = rego::RegoVersion::V0;
  ro.verification = verification;
  auto b = rego::bundle::Read(*bytes, ro);
  if (!b.ok()) return {std::nullopt, ""};
  return {std::move(*b), *etag};
}

void persistentCache::put(const std::string& baseURL, const std::string& resource, const Bundle& bundle,
                          const std::string& etag) {
  std::string dir = EntryDir(base, baseURL, resource);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return PrintErr(Sprintf("unlinkat %s: %s", dir, ec.message()));
  if (Error err = MkdirAll(dir, 0750)) return PrintErr(err.Message());
  std::string file = dir + "/" + nethttp::PathEscape(etag) + std::string(kSuffix);
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return PrintErr(Sprintf("open %s: %s", file, std::strerror(errno)));
  std::string archive;
  Error err = rego::bundle::Write(bundle, &archive);
  size_t off = 0;
  while (!err && off < archive.size()) {
    ssize_t n = ::write(fd, archive.data() + off, archive.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = Error::New(Sprintf("write %s: %s", file, std::strerror(errno)));
    else off += size_t(n);
  }
  if (::close(fd) != 0 && !err) err = Error::New(Sprintf("close %s: %s", file, std::strerror(errno)));
  if (err) {
    ::unlink(file.c_str());
    PrintErr(err.Message());
  }
}

std::unique_ptr<bundlesCache> newBundlesCache(const std::string& dir) {
  if (Error err = MkdirAll(dir, 0750)) {
    std::fprintf(stderr, "Cannot initialize bundle cache (%s). Caching is disabled.\n", err.Message().c_str());
    return std::make_unique<noCache>();
  }
  return std::make_unique<persistentCache>(dir);
}

}  // namespace tarqo::opa
