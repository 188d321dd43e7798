/*
 * Brings the policy bundle of a system to disk: SyncBundles picks an entry from the service's
 * list, downloads that version and has the gzipped tar archive unpacked. Members are written to a
 * staging folder, and the target changes only when that folder is committed, so a failure on the
 * way leaves the previous bundle in place. UnpackBundle commits a stage it made itself; a stage
 * passed in by the caller is filled and left for the caller to commit.
 */
#include "services/tarqo-cli/cmd/link/content/bundle.h"

#include <archive.h>
#include <archive_entry.h>

#include <iostream>
#include <optional>

#include "archiveload/archive_loader.h"
#include "json/record.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/link/content/files.h"
#include "utils/callback_fault.h"
#include "utils/ferrors/ferrors.h"
#include "utils/fsops.h"
#include "utils/gzip/gzip.h"
#include "utils/paths.h"
#include "utils/sprintf.h"
#include "utils/tar/limits.h"

namespace tarqo::link::content {

// The payload lets a caller recognise a system without bundles by type instead of by the message
// text.
Error NewBundleNotFoundError(const std::string& systemId) {
  return Error::WithPayload(Sprintf("unable to find the latest bundle for system %s", systemId),
                            BundleNotFoundError{systemId});
}

Result<apis::systems::v1::Bundle> FindLatestBundle(const std::string& systemId) {
  auto body = api::GlobalClient().ListBundles(systemId);
  if (!body.ok()) return Errorf("could not request bundles list: %w", body.error());
  apis::systems::v1::SystemsGetBundlesResponse resp;
  if (Error err = json::Unmarshal(std::string_view(*body), &resp)) {
    return Errorf("could not decode bundles list: %w", api::AnswerShape(err));
  }
  if (resp.Result.empty()) return NewBundleNotFoundError(systemId);
  for (const auto& b : resp.Result) {
    // The first entry with this Id is taken, so the order of the service's list decides which
    // version counts as the latest.
    if (b.Id == "policy") return b;
  }
  return Errorf("unable to find a valid policy bundle for %s", systemId);
}

// Returns the joined path only if it is the target or lies below it. The slash after the target
// matters: for the target /p/bundle, the path /p/bundle2/x begins with the same letters but is
// outside. The root is a case of its own, since "/" with another slash would match no path.
Result<std::string> sanitizeArchivePath(const std::string& target, const std::string& name) {
  std::string clean = CleanPath(target);
  std::string joined = fsops::Join(target, name);
  if (joined == clean || joined.rfind(clean == "/" ? "/" : clean + "/", 0) == 0) return joined;
  return Errorf("%s: %s", "content filepath is tainted", name);
}

namespace {

// libarchive reading the decompressed stream; a failure of the stream
// itself is kept so that it can be reported as it is, and so is the
// exception of a read (thrown again once libarchive has returned). The
// members are counted against the unpacking bounds.
struct TarStream {
  gzip::GzipReader* gz;
  // libarchive goes on reading this buffer after ReadTar has returned, until the next call, so it
  // cannot be a local of the callback.
  char buf[64 * 1024];
  Error err;
  CallbackFault fault;
  tar::UnpackBudget budget{"bundle"};
  Error overBudget;
};

la_ssize_t ReadTar(archive*, void* data, const void** out) {
  auto* s = static_cast<TarStream*>(data);
  return s->fault.Guard(la_ssize_t(-1), [&]() -> la_ssize_t {
    auto n = s->gz->Read(s->buf, sizeof s->buf);
    if (!n.ok()) {
      // libarchive expects 0 at the end of the data and -1 for a failure.
      if (Is(n.error(), ErrEOF())) return 0;
      s->err = n.error();
      return -1;
    }
    *out = s->buf;
    return static_cast<la_ssize_t>(*n);
  });
}

// The data of the current archive entry as a Reader.
class EntryReader : public Reader {
 public:
  EntryReader(archive* a, TarStream* s) : a_(a), s_(s) {}
  Result<size_t> Read(char* buf, size_t n) override {
    la_ssize_t got = archive_read_data(a_, buf, n);
    // Comes before the result is looked at, because an exception caught in ReadTar shows up here
    // only as a failed read.
    s_->fault.Rethrow();
    if (got < 0) return s_->err ? s_->err : Error::New(archive_error_string(a_) ? archive_error_string(a_) : "read error");
    // A request for zero bytes also yields 0, which does not mean the entry has ended.
    if (got == 0 && n > 0) return ErrEOF();
    // Counts the bytes that really came out, whatever size the header stated.
    if (Error err = s_->budget.Take(static_cast<size_t>(got))) {
      s_->overBudget = err;
      return err;
    }
    return static_cast<size_t>(got);
  }

  // Reads the rest of the entry through, counting it; its end or the first failure.
  Result<size_t> Drain() {
    char buf[64 * 1024];
    Result<size_t> n = size_t(0);
    // The regular end arrives as ErrEOF and stops the loop like a failure does, so the result is
    // never ok. Expand looks at overBudget to tell the two apart.
    while ((n = Read(buf, sizeof buf)).ok()) {
    }
    return n;
  }

 private:
  archive* a_;
  TarStream* s_;
};

Error ArchiveError(archive* a, const TarStream& s) {
  // libarchive has seen only the -1 from ReadTar, so the stream's own error says more.
  if (s.err) return s.err;
  const char* text = archive_error_string(a);
  return Error::New(text ? text : "unexpected EOF");
}

// Writes the members below dir, while checks and messages use target, the place where the files
// will finally stand.
Error Expand(gzip::GzipReader* gz, const std::string& target, const std::string& dir) {
  auto into = ConfinedDir::Open(dir, LinksBelow::Replace);
  if (!into.ok()) return Errorf("could not clean out old bundles: %w", into.error());
  auto stream = std::make_unique<TarStream>();
  stream->gz = gz;
  // Declared after stream and so freed before it: the archive holds a pointer to the stream until
  // then.
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  int opened = archive_read_open(a.get(), stream.get(), nullptr, ReadTar, nullptr);
  stream->fault.Rethrow();
  if (opened != ARCHIVE_OK) {
    return Errorf("there was a problem expanding the bundle tar ball: %w", ArchiveError(a.get(), *stream));
  }
  const std::string cleanTarget = CleanPath(target);
  while (true) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    stream->fault.Rethrow();
    if (rc == ARCHIVE_EOF) return {};
    // A warning still comes with a usable entry; only codes below it end the unpacking.
    if (rc < ARCHIVE_WARN) {
      return Errorf("there was a problem expanding the bundle tar ball: %w", ArchiveError(a.get(), *stream));
    }
    const char* name = archive_entry_pathname(e);
    if (name == nullptr) name = archive_entry_pathname_utf8(e);
    auto joined = sanitizeArchivePath(target, name ? name : "");
    if (!joined.ok()) return Errorf("unable to sanitize archive path: %w", joined.error());
    // The working folders beside the bundle are told from look-alikes by a
    // mark that nothing unpacked may make.
    if (Error err = fsops::RefuseWorkingFolderName(name ? name : "")) {
      return Errorf("unable to write file %q from archive: %w", *joined, err);
    }
    // Every member counts against the bounds: a skipped one is inflated all the same.
    if (Error err = stream->budget.Member(name ? name : "", archive_entry_size_is_set(e) ? archive_entry_size(e) : -1,
                                          archive_entry_filetype(e) == AE_IFDIR)) {
      return Errorf("there was a problem expanding the bundle tar ball: %w", err);
    }
    EntryReader content(a.get(), stream.get());
    bool regular = archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr;
    // The target itself is the directory the members go into, never a file.
    if (joined->find("..") != std::string::npos || !regular || *joined == cleanTarget) {
      // Skipped members are read to their end so that their bytes are counted. Only going over the
      // bounds stops the run here; other results of the draining are passed over.
      if (auto skipped = content.Drain(); !skipped.ok() && stream->overBudget) {
        return Errorf("there was a problem expanding the bundle tar ball: %w", stream->overBudget);
      }
      continue;
    }
    // Cuts off the target and its slash: with /p/bundle, nine characters long, /p/bundle/a/b is
    // cut at 10 and leaves "a/b". For the root only the one slash goes.
    std::string rel = joined->substr(cleanTarget == "/" ? 1 : cleanTarget.size() + 1);
    if (Error err = WriteFile(*into, rel, content)) {
      // Checked first so that going over the bounds reads the same for written and for skipped
      // members.
      if (stream->overBudget) return Errorf("there was a problem expanding the bundle tar ball: %w", stream->overBudget);
      return Errorf("unable to write file %q from archive: %w", *joined, err);
    }
  }
}

}  // namespace

Error UnpackBundle(std::string_view archiveBytes, const std::string& target, bool quiet, fsops::StagingDir* stage) {
  if (Error err = archiveload::Load()) return Errorf("there was a problem expanding the bundle tar ball: %w", err);
  StringReader src(archiveBytes);
  gzip::GzipReader gz;
  if (Error err = gz.Reset(&src)) return Errorf("could not initialize gzip reader: %w", err);
  const std::string path = CleanPath(target);
  if (!quiet) std::cout << "Cleaning previous bundle\n" << std::flush;
  Error err;
  // Filled only if the caller gave no stage, so it also tells later whether the commit is due
  // here.
  std::optional<fsops::StagingDir> own;
  if (stage == nullptr) {
    // The staging folder is made for path, whose parent may not exist on a first run.
    if (Error mk = fsops::MkdirAll(fsops::Dir(path), 0755)) {
      err = Errorf("could not clean out old bundles: %w", mk);
    } else if (auto made = fsops::StagingDir::New(path); !made.ok()) {
      err = Errorf("could not clean out old bundles: %w", made.error());
    } else {
      own.emplace(std::move(*made));
      stage = &*own;
    }
  }
  // The check of err also protects the pointer: stage is still null if making the folder failed.
  if (!err) err = Expand(&gz, path, stage->Path());
  if (!err && own) {
    if (Error swap = own->Commit()) err = Errorf("could not clean out old bundles: %w", swap);
  }
  // Runs after a failed unpacking too. A failure to close is only a warning, as the contents have
  // already been read.
  if (Error closeErr = gz.Close()) {
    std::cerr << Sprintf("Warning: could not close the gzip reader after reading its contents: %s\n",
                         closeErr.Message());
  }
  if (err) return err;
  if (!quiet) std::cout << "New bundle synchronized from Tarqo Orrim\n" << std::flush;
  return {};
}

Error DownloadAndOverwriteBundle(const std::string& systemId, const apis::systems::v1::Bundle& bundle,
                                 const std::string& target, bool quiet, fsops::StagingDir* stage) {
  auto body = api::GlobalClient().DownloadSystemsBundle(systemId, bundle.Id, bundle.Version);
  if (!body.ok()) return Errorf("unable to download latest bundle: %w", body.error());
  return UnpackBundle(*body, target, quiet, stage);
}

// The target is not touched until both the lookup and the download have succeeded.
Error SyncBundles(const std::string& systemId, const std::string& target, bool quiet, fsops::StagingDir* stage) {
  auto bundle = FindLatestBundle(systemId);
  if (!bundle.ok()) return Errorf("finding bundle to sync: %w", bundle.error());
  if (Error err = DownloadAndOverwriteBundle(systemId, *bundle, target, quiet, stage)) {
    return Errorf("downloading bundle contents: %w", err);
  }
  return {};
}

}  // namespace tarqo::link::content
