// The on-disk bundle cache.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "nethttp/url.h"
#include "services/tarqo-cli/api/opa/opa.h"
#include "utils/fsops.h"
#include "utils/osfile.h"
#include "utils/sprintf.h"

namespace tarqo::opa {

namespace {

constexpr std::string_view kSuffix = ".tar.gz";

void PrintErr(const std::string& msg) { std::cerr << msg << "\n"; }

// The entry's folder. A password in the service URL stays out of its name:
// the cache is shared by several runs, and a folder name is seen by anyone
// who may list the cache.
std::string EntryDir(const std::string& base, const std::string& baseURL, const std::string& resource) {
  return base + "/" + nethttp::PathEscape("s" + nethttp::WithoutPassword(baseURL) + "/p" + resource);
}

// Earlier runs named the entry after the URL with its password: such an
// entry is moved to its new name (kept when the new name is taken), so
// that offline runs still find it and the old name goes away.
void MoveEntryWithPassword(const std::string& base, const std::string& baseURL, const std::string& resource,
                           const std::string& dir) {
  if (!nethttp::HasPassword(baseURL)) return;
  std::string old = base + "/" + nethttp::PathEscape("s" + baseURL + "/p" + resource);
  struct stat st;
  if (::lstat(old.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // Another run may move or remove it at the same time: its loss is no error.
  if (::rename(old.c_str(), dir.c_str()) == 0 || errno == ENOENT) return;
  if (Error err = fsops::RemoveAll(old)) PrintErr(err.Message());
}

}  // namespace

std::pair<std::optional<Bundle>, std::string> persistentCache::get(const std::string& baseURL,
                                                                   const std::string& resource,
                                                                   const VerificationConfig* verification) {
  std::string dir = EntryDir(base, baseURL, resource);
  MoveEntryWithPassword(base, baseURL, resource, dir);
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

// Safe with other runs putting or getting the same entry at the same time:
// the entry folder only ever gets whole files, written in the cache root
// (a second file inside the entry would make it a miss) and renamed into
// it; then the entry's other files go, and a file another run removed
// first is no error.
void persistentCache::put(const std::string& baseURL, const std::string& resource, const Bundle& bundle,
                          const std::string& etag) {
  std::string dir = EntryDir(base, baseURL, resource);
  std::string name = nethttp::PathEscape(etag) + std::string(kSuffix);
  std::string archive;
  if (Error err = rego::bundle::Write(bundle, &archive)) return PrintErr(err.Message());
  if (Error err = MkdirAll(dir, 0750)) return PrintErr(err.Message());
  if (Error err = WriteFileReplacing(dir + "/" + name, archive, 0666, base)) return PrintErr(err.Message());
  auto names = ReadDirNames(dir);
  if (!names.ok()) return PrintErr(names.error().Message());
  for (const std::string& n : *names) {
    if (n == name) continue;
    if (Error err = fsops::RemoveAll(dir + "/" + n)) PrintErr(err.Message());
  }
}

std::unique_ptr<bundlesCache> newBundlesCache(const std::string& dir) {
  if (Error err = MkdirAll(dir, 0750)) {
    std::cerr << "Cannot initialize bundle cache (" << err.Message() << "). Caching is disabled.\n";
    return std::make_unique<noCache>();
  }
  return std::make_unique<persistentCache>(dir);
}

}  // namespace tarqo::opa
