// The on-disk bundle cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "nethttp/url.h"
#include "services/tarqo-cli/api/opa/opa.h"
#include "utils/confined.h"
#include "utils/fsops.h"
#include "utils/osfile.h"
#include "utils/sprintf.h"

namespace tarqo::opa {

namespace {

constexpr std::string_view kSuffix = ".tar.gz";

void PrintErr(const std::string& msg) { std::cerr << msg << "\n"; }

// The entry's folder for the service URL as given. The cache names it
// after the URL without a password (the cache is shared by several runs,
// and a folder name is seen by anyone who may list the cache).
std::string EntryName(const std::string& url, const std::string& resource) {
  return nethttp::PathEscape("s" + url + "/p" + resource);
}

// Earlier runs named the entry after the URL with its password: such an
// entry is moved to its new name (kept when the new name is taken), so
// that offline runs still find it and the old name goes away.
void MoveEntryWithPassword(const ConfinedDir& root, const std::string& baseURL, const std::string& resource,
                           const std::string& entry) {
  if (!nethttp::HasPassword(baseURL)) return;
  std::string old = EntryName(baseURL, resource);
  struct stat st;
  if (::fstatat(root.fd(), old.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
  // Another run may move or remove it at the same time: its loss is no error.
  if (::renameat(root.fd(), old.c_str(), root.fd(), entry.c_str()) == 0 || errno == ENOENT) return;
  // Its name holds the password, escaped past what maskers look for: it is
  // named with the password masked.
  const std::string shown = root.Shown(EntryName(nethttp::RedactURL(baseURL), resource));
  if (Error err = fsops::RemoveAllAt(root.fd(), old, shown)) PrintErr(err.Message());
}

}  // namespace

Result<ConfinedDir> OpenCacheDir(const std::string& dir, bool create) {
  const std::string above = fsops::Dir(dir);
  if (create) TARQO_RETURN_IF_ERROR(MkdirAll(above, 0750));
  TARQO_ASSIGN_OR_RETURN(ConfinedDir cache, ConfinedDir::Open(above, LinksBelow::Refuse));
  return cache.Below(fsops::Base(dir), LinksBelow::Replace, create, 0750);
}

Error PutCacheFile(const ConfinedDir& root, int dirfd, const std::string& name, std::string_view data,
                   unsigned perm, const std::string& shown) {
  TARQO_ASSIGN_OR_RETURN(TempFile tmp, TempFile::CreateFor(root.fd(), root.Root(), name, perm, shown));
  TARQO_RETURN_IF_ERROR(tmp.Write(data));
  TARQO_RETURN_IF_ERROR(tmp.Close());
  return tmp.Rename(root.fd(), dirfd, name);
}

std::pair<std::optional<Bundle>, std::string> persistentCache::get(const std::string& baseURL,
                                                                   const std::string& resource,
                                                                   const VerificationConfig* verification) {
  auto root = OpenCacheDir(base, false);
  if (!root.ok()) return {std::nullopt, ""};
  std::string entry = EntryName(nethttp::WithoutPassword(baseURL), resource);
  MoveEntryWithPassword(*root, baseURL, resource, entry);
  Fd dir(::openat(root->fd(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return {std::nullopt, ""};
  auto names = ReadDirNamesAt(dir.get(), root->Shown(entry));
  if (!names.ok() || names->size() != 1) return {std::nullopt, ""};
  const std::string& name = (*names)[0];
  if (name.size() < kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return {std::nullopt, ""};
  auto etag = nethttp::PathUnescape(std::string_view(name).substr(0, name.size() - kSuffix.size()));
  if (!etag.ok()) return {std::nullopt, ""};
  // A folder, a link or anything else but a file is a miss.
  auto bytes = ReadRegularFileAt(dir.get(), name, root->Shown(entry + "/" + name));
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
// first is no error. Nothing is written or removed outside the root.
void persistentCache::put(const std::string& baseURL, const std::string& resource, const Bundle& bundle,
                          const std::string& etag) {
  std::string entry = EntryName(nethttp::WithoutPassword(baseURL), resource);
  std::string name = nethttp::PathEscape(etag) + std::string(kSuffix);
  std::string archive;
  if (Error err = rego::bundle::Write(bundle, &archive)) return PrintErr(err.Message());
  auto root = OpenCacheDir(base, true);
  if (!root.ok()) return PrintErr(root.error().Message());
  auto dir = root->OpenDir(entry, true, 0750);
  if (!dir.ok()) return PrintErr(dir.error().Message());
  if (Error err = PutCacheFile(*root, dir->get(), name, archive, 0666, root->Shown(entry + "/" + name))) {
    return PrintErr(err.Message());
  }
  auto names = ReadDirNamesAt(dir->get(), root->Shown(entry));
  if (!names.ok()) return PrintErr(names.error().Message());
  for (const std::string& n : *names) {
    if (n == name) continue;
    if (Error err = fsops::RemoveAllAt(dir->get(), n, root->Shown(entry + "/" + n))) PrintErr(err.Message());
  }
}

std::unique_ptr<bundlesCache> newBundlesCache(const std::string& dir) {
  if (auto root = OpenCacheDir(dir, true); !root.ok()) {
    std::cerr << "Cannot initialize bundle cache (" << root.error().Message() << "). Caching is disabled.\n";
    return std::make_unique<noCache>();
  }
  return std::make_unique<persistentCache>(dir);
}

}  // namespace tarqo::opa
