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

// Revision texts.
//
// A revision text handed out for a path never identifies another content at
// that path, for the tenant's whole life. A text is the sequence, in base
// 36, of the log its node takes its revisions from (a content log rooted at
// the node or above it, or the index itself at the top of a tree rooting no
// log), with the newest tag on the way from that log's root down to the
// node: "<seq>" or "<seq>.<tag>". A log only moves forward, so a text can
// only come back through another log, or another node of that path reading
// the same log. Tags rule out both: RevisionTags below gives a tag, never
// given before, to every node the index records with another origin than
// the document held for its path (made, made again, of another type,
// rooting another log or none, a junction declared or dissolved there),
// unless the node takes its text from above and that text changed in the
// same write under a tag the counter gave. So no node needs to remember
// what was removed. The tenant's first index write gives no tags (no text
// was handed out before it), and what logs made before the counter hold
// keeps its texts.

// The head for no text or "*", else the position {log, RevisionToSeq(text)}.
Result<cl::RevisionHolder> ParseRevision(const std::optional<std::string>& revision, const std::string& log);
// -1 for "", else the text as a signed base-36 number ("invalid revision %s").
// A tagged text gives the sequence before its tag; both parts must be there.
Result<int64_t> RevisionToSeq(std::string_view revision);
// Base-36 digits (lower case) of seq >= 0, "" for a negative one.
std::string SeqToRevision(int64_t seq);

// The text of seq under tag: the sequence's text, "." and the tag (base-36
// digits); the sequence's text alone without a tag.
std::string SeqToTaggedRevision(int64_t seq, std::string_view tag);
// The tag of a revision text, "" for an untagged one.
std::string_view RevisionTag(std::string_view revision);
// revision with the newer of its own tag and tag (tags are numbers that
// only grow; one that reads as none counts as none). "", "*" and an empty
// tag leave it as it is.
std::string RetagRevision(std::string_view revision, std::string_view tag);

// The tags one write of the namespace index gives, the writes of its
// junctions' own indexes included: the tenant's counter, which the index
// document keeps at its root.
class RevisionTags {
 public:
  // The counter as the document holds it (absent: it starts at newSeq,
  // above every tag an index sequence served as before), for the write
  // landing at index sequence newSeq; none at all for the tenant's first
  // index write. Nothing for a counter the writer never produces.
  static std::optional<RevisionTags> Read(const json::Json& stored, int64_t newSeq, bool first);

  // Whether a node recorded with another origin than the document held
  // needs a tag of its own: always, unless it inherits its text and that
  // text went from before to after under a tag of the counter.
  bool Needs(bool inherits, const std::optional<std::string>& before, const std::optional<std::string>& after) const;
  // A tag never given before.
  std::string Take();
  // Whether Take gave any, and the counter to store then.
  bool Taken() const { return taken_; }
  json::Json ToJson() const;

 private:
  bool enabled_ = false;
  bool taken_ = false;
  int64_t first_ = -1;  // the counter's first tag; -1: none given yet
  int64_t next_ = 0;
};

}  // namespace tarqo::namespace2::internal::commitlog
