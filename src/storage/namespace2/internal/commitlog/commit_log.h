// CommitLog: one JSON document kept as one resource of one commit log, read
// at the head or at a fixed position and written optimistically; and the
// revision texts of the namespace (index sequences in base 36).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "storage/commitlog/commitlog.h"
#include "storage/namespace2/fs/namespace.h"

namespace tarqo::namespace2::internal::commitlog {

namespace cl = ::tarqo::commitlog;

// The resource that holds a namespace index document.
inline constexpr std::string_view kIndexResource = "index.v1";

// A document read: null when the log has no entry at the position (seq -1)
// or the resource holds no JSON document.
struct Document {
  json::Json doc;
  int64_t seq = -1;
};

// A sequence with an error; on failure the sequence is -1 unless said otherwise.
struct SeqResult {
  int64_t seq = -1;
  Error error;
};

class CommitLog {
 public:
  // Gives the new document, or an absent one when nothing is to change. It
  // may run several times for one Write, each time on the newest document.
  using UpdateFunc = std::function<Result<json::Json>(const json::Json& doc, int64_t seq)>;

  virtual ~CommitLog() = default;
  virtual Result<Document> Read(const Context& ctx) = 0;
  virtual std::shared_ptr<cl::Registry> Registry() = 0;
  virtual std::string Tenant() = 0;
  // Appends the updated document, re-reading and retrying (with backoff)
  // after a lost race until ctx ends. An update failure comes back with the
  // sequence read; no document leaves the log alone and gives the sequence read.
  virtual SeqResult Write(const Context& ctx, const UpdateFunc& update) = 0;
};

// A log at pointer: the head when it names nothing, else that sequence (a
// negative one reads the head) or that time; both fail "invalid revision
// pointer". A fixed position is read once and cached; writes at a fixed
// position are unchecked, at the head checked.
std::shared_ptr<CommitLog> NewCommitLog(std::shared_ptr<cl::Registry> registry, std::string tenant, std::string name,
                                        fs::IndexRevisionPointer pointer, std::string resourceName);
// The same with a position asked for at every read (a sequence another
// object moves, such as a partition's configuration); there a negative
// sequence names no entry: the log is read as empty, whatever entries
// writes that were never recorded left in it.
std::shared_ptr<CommitLog> NewCommitLogAt(std::shared_ptr<cl::Registry> registry, std::string tenant, std::string name,
                                          std::function<fs::IndexRevisionPointer()> position,
                                          std::string resourceName);
// A read-only log over a snapshot already read; Write fails "commitlog is read-only".
std::shared_ptr<CommitLog> NewReadOnlyCommitLogFromSnapshot(std::shared_ptr<cl::Registry> registry,
                                                            std::string tenant, cl::CollectionsPtr snapshot,
                                                            int64_t seq, std::string resourceName);

// The head for no text or "*", else the position {log, RevisionToSeq(text)}.
Result<cl::RevisionHolder> ParseRevision(const std::optional<std::string>& revision, const std::string& log);
// -1 for "", else the text as a signed base-36 number ("invalid revision %s").
// A tagged text (below) gives the sequence before its tag.
Result<int64_t> RevisionToSeq(std::string_view revision);
// Base-36 digits (lower case) of seq >= 0, "" for a negative one.
std::string SeqToRevision(int64_t seq);

// A content log made where an earlier one held files writes its revisions
// tagged: the sequence's text, "." and the log's tag (base-36 digits), so
// that no revision of the earlier log reads as one of it. Untagged logs
// write the sequence alone.
std::string SeqToTaggedRevision(int64_t seq, std::string_view tag);
// The tag of a revision text, "" for an untagged one.
std::string_view RevisionTag(std::string_view revision);
// A file made where a node of another type was takes its directory's
// revisions with a tag of its own (see SeqToTaggedRevision): revision with
// the newer of its own tag and tag. "", "*" and an empty tag leave it as it is.
std::string RetagRevision(std::string_view revision, std::string_view tag);

}  // namespace tarqo::namespace2::internal::commitlog
