// The commit-log model: named, append-only logs of resource-tree snapshots,
// kept per tenant by a Registry and read at one consistent position through a
// Transaction. Sequences are signed 64-bit numbers from 0; -1 means "no entry"
// throughout the storage.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record_decl.h"
#include "json/value.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace nethttp {
struct URL;
}
namespace tarqo::json {
class Collections;
}

namespace tarqo::commitlog {

// A stored snapshot. Entries are shared, never changed: writers take Writable().
using CollectionsPtr = std::shared_ptr<const json::Collections>;

// A log and a sequence; JSON {"l": ..., "s": ...}.
struct LogSeq {
  std::string Log;
  int64_t Seq = -1;
  bool operator==(const LogSeq&) const = default;
};
TARQO_JSON_DECLARE_FIELDS(LogSeq);

// Values attached to an entry when it is appended. Absent (nullopt) differs
// from empty: an absent map equals only an absent map.
using ResolutionAttributes = std::optional<std::map<std::string, json::Json>>;
ResolutionAttributes NewResolutionAttributes();
bool Equal(const ResolutionAttributes& a, const ResolutionAttributes& b);

// A log, a sequence and that entry's attributes; JSON "l", "s", "a".
struct LogSeqAttributes {
  std::string Log;
  int64_t Seq = -1;
  ResolutionAttributes Attributes;
};
TARQO_JSON_DECLARE_FIELDS(LogSeqAttributes);

// For each log an operation touched: the entry used.
using Revision = std::vector<LogSeqAttributes>;

// A read position. Ref "HEAD" reads the newest entry; a Time alone (no
// Revisions, no Ref) the newest entry at or before it; otherwise the
// sequence Revisions names for a log, and the newest for a log it does not name.
struct RevisionHolder {
  std::vector<LogSeq> Revisions;
  std::string Ref;
  std::optional<::tarqo::Time> Time;

  // Time when only Time is set, else "Unable to convert revision to timestamp".
  Result<::tarqo::Time> Timestamp() const;
  // The sequence of the first element naming log, or -1 and false.
  std::pair<int64_t, bool> Sequence(std::string_view log) const;
  bool Equal(const RevisionHolder& other) const;
  // "revision -", "revision revisions [{a 1} {b 2}]", "revision ref 'HEAD'",
  // "revision time ..." (time over ref over revisions).
  std::string String() const;
};

// The head position: Ref "HEAD" and nothing else.
const RevisionHolder& HeadRevision();

// One item of a log listing.
struct RevisionMeta {
  commitlog::Revision revision;
  // Nanoseconds since the Unix epoch.
  int64_t Timestamp = 0;
  // The listed logs and sequences as a position (attributes dropped).
  RevisionHolder Revision() const;
};

// 32 bytes naming a stored object; text and JSON form: 64 lower-case hex digits.
struct ObjectId {
  std::array<uint8_t, 32> bytes{};
  std::string String() const;
  // XXH64 with seed 0 of the bytes.
  int64_t Hash() const;
  // Exactly 64 hex digits (either case), else "commitlog: invalid object
  // identifier: %s"; a failure leaves the id unchanged.
  Error UnmarshalText(std::string_view text);
  bool operator==(const ObjectId&) const = default;
};
Result<std::string> MarshalJSON(const ObjectId& id);
Error UnmarshalJSON(std::string_view text, ObjectId& id);

// 32 bytes naming a commit; same forms as ObjectId.
struct CommitId {
  std::array<uint8_t, 32> bytes{};
  std::string String() const;
  Error UnmarshalText(std::string_view text);
  commitlog::ObjectId ObjectId() const;
  bool operator==(const CommitId&) const = default;
};
Result<std::string> MarshalJSON(const CommitId& id);
Error UnmarshalJSON(std::string_view text, CommitId& id);
// Two absent ids are equal; absent and present are not.
bool Equal(const std::optional<CommitId>& a, const std::optional<CommitId>& b);

class ObjectMeta {
 public:
  virtual ~ObjectMeta() = default;
  // The sequence this entry depends on, or (-1, false).
  virtual std::pair<int64_t, bool> DependsOn() const = 0;
  virtual bool Equal(const ObjectMeta* other) const = 0;
  virtual ObjectId Id() const = 0;
  virtual int64_t Sequence() const = 0;
  virtual std::string String() const = 0;
  virtual ::tarqo::Time Timestamp() const = 0;
};

// The stored entry's metadata; JSON "seq", "id", "depends", "timestamp".
struct metaImpl : ObjectMeta {
  int64_t Seq = 0;
  ObjectId Oid;
  int64_t Depends = -1;  // -1: none
  int64_t Ts = 0;        // nanoseconds since the Unix epoch

  std::pair<int64_t, bool> DependsOn() const override;
  bool Equal(const ObjectMeta* other) const override;
  ObjectId Id() const override { return Oid; }
  int64_t Sequence() const override { return Seq; }
  // "object: seq = %d, id = %s, depends on = [%s], time = %s"
  std::string String() const override;
  ::tarqo::Time Timestamp() const override;
};
TARQO_JSON_DECLARE_FIELDS(metaImpl);

// Where one entry is stored. The secret never leaves in the clear: String
// masks it and the JSON form writes "Secret" empty.
struct Resolution {
  std::string Log;
  std::optional<metaImpl> Meta;
  std::shared_ptr<const nethttp::URL> Url;
  std::string Secret;
  ResolutionAttributes Attributes;
  int64_t Invalidated = 0;
  int64_t Dependant = 0;

  // "log: %s, meta: %s, url: %s, secret: %s" (a set secret shows as "*****").
  std::string String() const;
};
Result<std::string> MarshalJSON(const Resolution& r);
Error UnmarshalJSON(std::string_view text, Resolution& r);

// The one transient error: "commitlog: concurrent log append detected (retry)".
const Error& ErrConcurrentAppend();
// Whether ErrConcurrentAppend is anywhere in err's tree of causes.
bool IsTransient(const Error& err);

// An entry at a log's position: the snapshot and its sequence (-1: none).
struct LogSnapshot {
  CollectionsPtr data;
  int64_t seq = -1;
};

// What appends give: the appended positions (also beside an error) and the
// first error.
struct AppendResult {
  commitlog::Revision revision;
  Error error;
};

// Appends one entry as Registry::Append does; valid only inside the
// AppendMultiple call that hands it out.
using Appender = std::function<void(const std::string& log, int64_t expected, const std::optional<CommitId>& commit,
                                    CollectionsPtr data, ::tarqo::Time ts, const ResolutionAttributes& attrs)>;

// One consistent read position over one tenant's logs. Usable from several
// tasks at once.
class Transaction {
 public:
  virtual ~Transaction() = default;
  // Logs not read yet are read at the new position; read logs stay fixed.
  virtual void Extend(const RevisionHolder& position) = 0;
  // Where the log's entry at this position is stored.
  virtual Result<std::vector<Resolution>> Resolve(const Context& ctx, const std::string& log) = 0;
  // One element per log read so far, in byte order of the names.
  virtual commitlog::Revision Revision() = 0;
  // The log's entry at this position; the first read fixes the log's
  // sequence. No entry gives an empty tree stamped ts and -1, fixing nothing.
  virtual Result<LogSnapshot> Snapshot(const Context& ctx, const std::string& log, ::tarqo::Time ts) = 0;
  // Blocks until a read log has a newer entry (false) or ctx ends (true).
  virtual bool Wait(const Context& ctx) = 0;
};

// Every tenant's named logs. Shared by every task of the process.
class Registry {
 public:
  virtual ~Registry() = default;
  // Appends one entry. expected >= 0 must equal the sequence the entry gets,
  // else nothing is appended and the error is ErrConcurrentAppend; a negative
  // expected appends unchecked. The revision's first element holds the new sequence.
  virtual AppendResult Append(const Context& ctx, const std::string& tenant, const std::string& log, int64_t expected,
                              const std::optional<CommitId>& commit, CollectionsPtr data, ::tarqo::Time ts,
                              const ResolutionAttributes& attrs) = 0;
  // Calls fn once; every Appender call appends as Append, adding one element.
  virtual AppendResult AppendMultiple(const Context& ctx, const std::string& tenant,
                                      const std::function<void(const Appender&)>& fn, int64_t seq) = 0;
  virtual Result<std::shared_ptr<Transaction>> Begin(const std::string& tenant, const RevisionHolder& position) = 0;
  // Entries of the logs stamped between from and to (both included, either
  // order), oldest first; limit > 0 keeps the oldest (or, with to before
  // from, the newest) limit items.
  virtual Result<std::vector<RevisionMeta>> Log(const Context& ctx, const std::string& tenant,
                                                const std::vector<std::string>& logs, ::tarqo::Time from,
                                                ::tarqo::Time to, int limit) = 0;
  // The log to append to: log when given, else a new unique name. seq is the
  // index sequence the log is opened for.
  virtual Result<std::string> Open(const Context& ctx, const std::string& tenant, const std::optional<std::string>& log,
                                   int64_t seq) = 0;
};

}  // namespace tarqo::commitlog
