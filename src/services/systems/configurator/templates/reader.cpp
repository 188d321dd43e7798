/*
 * Turns manifests kept in a namespace store into SystemType values, and packs stored package
 * folders as gzip tarballs. List and the getter both find manifest files in a tree read once and
 * pass them to DecodeType, which also gives the type a reader to reach its package files through:
 * a fixed snapshot for List, the live namespace for the getter. Get builds a new getter on each
 * call, so the getter's cache only helps callers that hold on to one. Export finds the package
 * folder and lets ArchiveFolder do the packing, supplying each file's bytes through a callback.
 */
#include "services/systems/configurator/templates/reader.h"

#include <algorithm>

#include "http/errors.h"
#include "json/record.h"
#include "storage/namespace2/fs/filter.h"
#include "storage/namespace2/namespace2.h"
#include "utils/gzip/gzip.h"
#include "utils/sprintf.h"
#include "utils/tar/tar.h"
#include "utils/time/clock.h"

namespace tarqo::templates {

namespace {

// Contents that are absent count as empty text and go through the decoder like any other. init
// comes last because it needs the decoded fields in place.
Result<SystemType> DecodeType(const Context& ctx, const fs::FilePtr& file, std::shared_ptr<fs::NamespaceReader> ns) {
  TARQO_ASSIGN_OR_RETURN(std::optional<fs::Bytes> bytes, fs::BytesContents(ctx, file));
  std::string text = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  SystemType st;
  json::DecodeOptions opts;
  opts.useNumber = true;
  TARQO_RETURN_IF_ERROR(json::Unmarshal(std::string_view(text), &st, opts));
  TARQO_RETURN_IF_ERROR(st.init(std::move(ns)));
  return st;
}

// Names only major and minor, since the patch number plays no part in the lookup: a request for
// 2.1.7 reports "template.envoy:2.1".
Error NotFound(const std::string& name, const semver::Version& v) {
  return http::NotFoundErrorf("package for type template.%s:%d.%d is not found", name, v.Major, v.Minor);
}

}  // namespace

std::shared_ptr<SystemTypesReader> NewSystemTypesReader(std::shared_ptr<fs::NamespaceReader> ns) {
  return std::make_shared<systemTypesReaderImpl>(std::move(ns));
}

Result<std::vector<SystemType>> systemTypesReaderImpl::List(const Context& ctx, bool all) {
  // Reads the whole system types folder and not just the manifests, so that the snapshot made
  // below also has what the types read later.
  fs::TreeResult r = ns->Read(ctx, fs::FilterToPaths({fs::NewPath(kSystemTypesPath)}));
  if (r.error) return r.error;
  std::vector<SystemType> out;
  fs::FileTreePtr manifests = r.tree ? r.tree->GetTree(fs::NewPath(kManifestsPath)) : nullptr;
  // A store without manifests is an empty list, not an error. The check also guards the
  // dereference of ChildTrees below.
  if (!manifests || !manifests->HasChildren()) return out;
  // Ties the listed types to the revision their manifests came from, so later imports do not mix
  // into them.
  auto snapshot = namespace2::NewTreeReader(r.tree, r.revision, ns->Tenant());
  for (const auto& [name, child] : *manifests->ChildTrees()) {
    const fs::FilePtr& f = child->OwnFile();
    if (!f || f->FileType() != fs::FileTypeFile) continue;
    // One manifest that cannot be decoded fails the whole listing.
    TARQO_ASSIGN_OR_RETURN(SystemType st, DecodeType(ctx, f, snapshot));
    out.push_back(std::move(st));
  }
  // Versions are compared as versions, not as text, so 1.10.0 comes before 1.9.0.
  // filterSystemTypeList relies on this order.
  std::stable_sort(out.begin(), out.end(), [](const SystemType& a, const SystemType& b) {
    if (a.Manifest.Name != b.Manifest.Name) return a.Manifest.Name < b.Manifest.Name;
    return semver::Compare(a.Version, b.Version) > 0;
  });
  if (all) return out;
  return filterSystemTypeList(ctx, out);
}

// Needs its input sorted by name with the newest version first, because each type is compared only
// with the last one kept. From envoy 2.1.0, 1.2.0 and 1.0.0 it keeps 2.1.0 and 1.2.0.
Result<std::vector<SystemType>> systemTypesReaderImpl::filterSystemTypeList(const Context&,
                                                                           const std::vector<SystemType>& types) {
  std::vector<SystemType> out;
  for (const auto& t : types) {
    // Skipped before the comparison, so an abstract newest version does not hide an older one:
    // with 2.1.0 abstract, 2.0.0 is kept.
    if (t.Manifest.Abstract) continue;
    if (!out.empty() && out.back().Manifest.Name == t.Manifest.Name && out.back().Version.Major == t.Version.Major) {
      continue;
    }
    out.push_back(t);
  }
  return out;
}

Result<std::shared_ptr<SystemTypeGetter>> systemTypesReaderImpl::Getter(const Context& ctx) {
  fs::TreeResult r = ns->Read(ctx, fs::FilterToPaths({fs::NewPath(kManifestsPath)}));
  if (r.error) return r.error;
  // May be null when nothing is stored. The getter accepts that and answers not found for each
  // request.
  fs::FileTreePtr manifests = r.tree ? r.tree->GetTree(fs::NewPath(kManifestsPath)) : nullptr;
  return std::shared_ptr<SystemTypeGetter>(std::make_shared<systemTypeGetter>(std::move(manifests), ns));
}

Result<SystemType> systemTypesReaderImpl::Get(const Context& ctx, const std::string& name,
                                             const semver::Version& version) {
  TARQO_ASSIGN_OR_RETURN(auto getter, Getter(ctx));
  return getter->Get(ctx, name, version);
}

Result<SystemType> systemTypeGetter::Get(const Context& ctx, const std::string& name, const semver::Version& version) {
  // The same text is the cache key and the name of the manifest's node in the tree.
  const std::string key = Sprintf("%s:%d.%d", name, version.Major, version.Minor);
  {
    // Held only for the lookup, so decoding does not block other tasks. Two tasks may then decode
    // the same type at once, which is harmless because both read the same snapshot. The result is
    // copied out while the lock is still held.
    std::lock_guard l(lock);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  fs::FileTreePtr child = manifests ? manifests->Child(key) : nullptr;
  // Misses are not cached, and neither are decode errors below.
  if (!child || !child->OwnFile() || child->OwnFile()->FileType() != fs::FileTypeFile) return NotFound(name, version);
  TARQO_ASSIGN_OR_RETURN(SystemType st, DecodeType(ctx, child->OwnFile(), ns));
  std::lock_guard l(lock);
  cache[key] = st;
  return st;
}

Result<std::string> ArchiveFolder(const fs::FileTreePtr& folder, const ArchiveContent& content) {
  // Rounds to the nearest second: 1.6 s plus 0.5 s, cut to whole seconds, gives 2.
  const int64_t mtime = (time::Now().UnixNano() + 500000000) / 1000000000;
  StringWriter out;
  auto [gz, release] = gzip::GetWriter(out);
  tar::TarWriter tw(gz, mtime);
  Error err = folder->Walk([&](const fs::FileTreePtr& node, const fs::Path& path) -> Error {
    // The folder itself gets no entry.
    if (path.empty()) return {};
    const fs::FilePtr& f = node->OwnFile();
    // A node without a file of its own exists only through its children and is written as a
    // folder.
    if (!f || f->FileType() == fs::FileTypeDirectory) return tw.Header(path.String(), true, 0);
    if (f->FileType() != fs::FileTypeFile) return {};
    TARQO_ASSIGN_OR_RETURN(ArchiveMember m, content(path, f));
    // The header states the size, so the bytes must be complete before it is written.
    TARQO_RETURN_IF_ERROR(tw.Header(m.name, false, static_cast<int64_t>(m.data.size())));
    return tw.Data(m.data);
  });
  if (!err) err = tw.Close();
  // Runs even after a failed walk, so the writer is given back either way. The earlier error is
  // the one reported.
  Error rel = release();
  if (err) return err;
  if (rel) return rel;
  return std::move(out.out);
}

Result<std::string> systemTypesReaderImpl::Export(const Context& ctx, const std::string& name,
                                                  const semver::Version& version) {
  fs::Path base = fs::NewPath(kPackagesPath).Append(name);
  fs::TreeResult r = ns->Read(ctx, fs::FilterToPaths({base}));
  if (r.error) return r.error;
  // The folder is chosen by major and minor alone, while the error below prints the full version
  // asked for.
  fs::FileTreePtr pkg = r.tree ? r.tree->GetTree(base.Append(Sprintf("%d.%d", version.Major, version.Minor))) : nullptr;
  if (!pkg) return http::NotFoundErrorf("package %s:%s is not found", name, version.String());
  return ArchiveFolder(pkg, [&](const fs::Path& path, const fs::FilePtr& f) -> Result<ArchiveMember> {
    TARQO_ASSIGN_OR_RETURN(std::optional<fs::Bytes> bytes, fs::BytesContents(ctx, f));
    ArchiveMember m{path.String(), {}};
    // A file without contents still gets an entry, with no data.
    if (bytes) m.data.assign(bytes->begin(), bytes->end());
    return m;
  });
}

}  // namespace tarqo::templates
