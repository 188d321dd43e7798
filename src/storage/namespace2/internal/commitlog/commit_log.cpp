/*
 * Keeps one JSON document as a resource of a commit log and handles the revision texts and tags
 * that name its sequences. One CommitLog implementation asks for its position on each call and
 * reads through a registry transaction; the other serves a snapshot it was given and refuses
 * writes. A write reads the document, passes it to the update function, builds a new snapshot from
 * the one read and appends it, starting over when the append fails with a transient error. The
 * text functions convert between sequences and base-36 texts, and RevisionTags builds on them to
 * give out tags from a stored counter.
 */
#include "storage/namespace2/internal/commitlog/commit_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "json/collections.h"
#include "utils/sprintf.h"
#include "utils/time/backoff.h"
#include "utils/time/clock.h"

namespace tarqo::namespace2::internal::commitlog {

namespace {

// Keeps the snapshot beside the document so that Write builds on the very state whose sequence it
// checks.
struct readResult {
  json::Json doc;
  cl::CollectionsPtr snapshot;
  int64_t seq = -1;
};

// The document of resourceName in snap: its JSON value, or null; a missing
// document under a root that is not a directory is refused with rootError.
Result<json::Json> DocumentOf(const cl::CollectionsPtr& snap, const std::string& resourceName,
                              const std::string& rootError) {
  // Two kinds of nothing are told apart here: json::Null() is the answer for a missing document,
  // while an absent Json marks the refusal tested after the callback.
  json::Json doc = json::Null();
  Error err = json::CatchCorruption([&] {
    auto r = snap->Resource(resourceName);
    if (r && r->Kind() == json::KindJSON) {
      json::Json v = r->JSON();
      if (v) {
        doc = v;
        return;
      }
    }
    // With an empty name the resource is the root itself, so there is no separate root to check
    // and a root that is no JSON reads as null. A missing root reads as null too.
    if (!resourceName.empty()) {
      auto root = snap->Resource("");
      if (root && root->Kind() != json::KindDirectory) doc = json::Json();
    }
  });
  if (err) return err;
  if (!doc) return Error::New(rootError);
  return doc;
}

// Position is asked for once per Read and once per Write attempt, then passed on, so the checks
// and the read within one attempt agree on it.
class commitLog : public CommitLog {
 public:
  // negativeIsNone: a negative sequence names no entry, not the head.
  commitLog(std::shared_ptr<cl::Registry> registry, std::string tenant, std::string name,
            std::function<fs::IndexRevisionPointer()> position, std::string resourceName, bool negativeIsNone)
      : registry_(std::move(registry)),
        tenant_(std::move(tenant)),
        name_(std::move(name)),
        position_(std::move(position)),
        resourceName_(std::move(resourceName)),
        negativeIsNone_(negativeIsNone) {}

  Result<Document> Read(const Context& ctx) override {
    fs::IndexRevisionPointer at = position_();
    // The head moves with each append, so its reads bypass the cache.
    if (!Fixed(at)) {
      TARQO_ASSIGN_OR_RETURN(readResult r, readImpl(ctx, at));
      return Document{r.doc, r.seq};
    }
    // Held during the read as well, so callers that arrive together for one position wait for a
    // single read. A failed read returns before the cache fields are set and leaves them as they
    // were.
    std::lock_guard lock(lock_);
    // The cache holds the read of one position; a moved position reads again.
    if (cached_ && cachedAt_.Revision == at.Revision && cachedAt_.Time == at.Time) {
      return Document{cachedJson_, cachedSeq_};
    }
    TARQO_ASSIGN_OR_RETURN(readResult r, readImpl(ctx, at));
    cached_ = true;
    cachedAt_ = at;
    cachedJson_ = r.doc;
    cachedSeq_ = r.seq;
    return Document{r.doc, r.seq};
  }

  std::shared_ptr<cl::Registry> Registry() override { return registry_; }
  std::string Tenant() override { return tenant_; }

  SeqResult Write(const Context& ctx, const UpdateFunc& update) override {
    for (int64_t attempt = 0; !ctx.Err(); attempt++) {
      fs::IndexRevisionPointer at = position_();
      auto read = readImpl(ctx, at);
      if (!read.ok()) return SeqResult{-1, read.error()};
      auto next = update(read->doc, read->seq);
      if (!next.ok()) return SeqResult{read->seq, next.error()};
      if (!*next) return SeqResult{read->seq, Error()};
      // At the head the append must land right after the entry read: read at 4, expect 5; an empty
      // log reads as -1 and expects 0. If another writer took that place, the loop reads again. At
      // a fixed position -1 asks for no such check.
      const int64_t expected = Fixed(at) ? -1 : read->seq + 1;
      Time now = time::Now();
      cl::CollectionsPtr snap;
      // A document nested deeper than a snapshot holds is refused, not raised.
      Error sealed = json::CatchCorruption([&] {
        // Starts from the snapshot read, not from an empty one, so that other resources in it
        // carry over.
        auto w = read->snapshot->Writable();
        w->WriteJSON(resourceName_, *next);
        snap = w->Prepare(now);
      });
      if (sealed) return SeqResult{-1, sealed};
      cl::AppendResult a = registry_->Append(ctx, tenant_, name_, expected, std::nullopt, snap, now,
                                             cl::NewResolutionAttributes());
      // Success comes through here too; what passes by is a transient error, which is retried
      // after a wait.
      if (!cl::IsTransient(a.error)) {
        if (a.error) return SeqResult{-1, a.error};
        return SeqResult{a.revision.at(0).Seq, Error()};
      }
      // Leaving here, or through the loop condition, reports the context's error below.
      if (time::WaitBackoff(ctx.Done(), attempt)) break;
    }
    return SeqResult{-1, ctx.Err()};
  }

 private:
  // Tests presence, not value, so a revision of 0 counts as fixed.
  static bool Fixed(const fs::IndexRevisionPointer& at) { return at.Revision || at.Time; }

  // Turns the pointer into a registry position and reads the document there. With negativeIsNone_
  // a revision of -5 is clamped to -1, which names no entry; without it a negative revision keeps
  // the head position set at the start.
  Result<readResult> readImpl(const Context& ctx, const fs::IndexRevisionPointer& at) {
    cl::RevisionHolder position = cl::HeadRevision();
    // A revision and a time could name different entries, so both together are refused.
    if (at.Revision && at.Time) return Error::New("invalid revision pointer");
    if (at.Revision && (*at.Revision >= 0 || negativeIsNone_)) {
      position = cl::RevisionHolder{{{name_, std::max<int64_t>(*at.Revision, -1)}}, "", std::nullopt};
    } else if (at.Time) {
      position = cl::RevisionHolder{{}, "", *at.Time};
    }
    Time now = time::Now();
    TARQO_ASSIGN_OR_RETURN(auto tx, registry_->Begin(tenant_, position));
    TARQO_ASSIGN_OR_RETURN(cl::LogSnapshot snap, tx->Snapshot(ctx, name_, now));
    TARQO_ASSIGN_OR_RETURN(json::Json doc,
                           DocumentOf(snap.data, resourceName_, Sprintf("commitlog %q has non-directory root", name_)));
    return readResult{doc, snap.data, snap.seq};
  }

  std::shared_ptr<cl::Registry> registry_;
  std::string tenant_;
  std::string name_;
  std::function<fs::IndexRevisionPointer()> position_;
  std::string resourceName_;
  bool negativeIsNone_;
  // Guards the cached fields below, which Read fills and reuses.
  std::mutex lock_;
  bool cached_ = false;
  fs::IndexRevisionPointer cachedAt_;
  json::Json cachedJson_;
  int64_t cachedSeq_ = -1;
};

// Serves the snapshot and sequence set at construction, so it needs no position, cache or retry.
class fixedCommitLog : public CommitLog {
 public:
  fixedCommitLog(std::shared_ptr<cl::Registry> registry, std::string tenant, cl::CollectionsPtr snapshot, int64_t seq,
                 std::string resourceName)
      : registry_(std::move(registry)),
        tenant_(std::move(tenant)),
        snapshot_(std::move(snapshot)),
        seq_(seq),
        resourceName_(std::move(resourceName)) {}

  Result<Document> Read(const Context&) override {
    TARQO_ASSIGN_OR_RETURN(json::Json doc, DocumentOf(snapshot_, resourceName_, "commitlog has non-directory root"));
    return Document{doc, seq_};
  }
  std::shared_ptr<cl::Registry> Registry() override { return registry_; }
  std::string Tenant() override { return tenant_; }
  SeqResult Write(const Context&, const UpdateFunc&) override {
    return SeqResult{-1, Error::New("commitlog is read-only")};
  }

 private:
  std::shared_ptr<cl::Registry> registry_;
  std::string tenant_;
  cl::CollectionsPtr snapshot_;
  int64_t seq_;
  std::string resourceName_;
};

}  // namespace

std::shared_ptr<CommitLog> NewCommitLog(std::shared_ptr<cl::Registry> registry, std::string tenant, std::string name,
                                        fs::IndexRevisionPointer pointer, std::string resourceName) {
  // The pointer is captured by value, so each call sees the same position.
  return std::make_shared<commitLog>(std::move(registry), std::move(tenant), std::move(name),
                                     [pointer] { return pointer; }, std::move(resourceName), false);
}

std::shared_ptr<CommitLog> NewCommitLogAt(std::shared_ptr<cl::Registry> registry, std::string tenant, std::string name,
                                          std::function<fs::IndexRevisionPointer()> position,
                                          std::string resourceName) {
  return std::make_shared<commitLog>(std::move(registry), std::move(tenant), std::move(name), std::move(position),
                                     std::move(resourceName), true);
}

std::shared_ptr<CommitLog> NewReadOnlyCommitLogFromSnapshot(std::shared_ptr<cl::Registry> registry,
                                                            std::string tenant, cl::CollectionsPtr snapshot,
                                                            int64_t seq, std::string resourceName) {
  return std::make_shared<fixedCommitLog>(std::move(registry), std::move(tenant), std::move(snapshot), seq,
                                          std::move(resourceName));
}

// An empty text is not the head: it goes through RevisionToSeq and gives sequence -1. "1a.3" gives
// 1 * 36 + 10 = 46, the tag being dropped.
Result<cl::RevisionHolder> ParseRevision(const std::optional<std::string>& revision, const std::string& log) {
  if (!revision || *revision == "*") return cl::HeadRevision();
  TARQO_ASSIGN_OR_RETURN(int64_t seq, RevisionToSeq(*revision));
  return cl::RevisionHolder{{{log, seq}}, "", std::nullopt};
}

namespace {
// Not a base-36 digit, so the first one in a text marks the end of the sequence.
constexpr char kTagSeparator = '.';

// Accepts no sign and no empty text, so tags such as "" and "-1" are refused.
bool Base36(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}
}  // namespace

Result<int64_t> RevisionToSeq(std::string_view revision) {
  if (revision.empty()) return int64_t(-1);
  auto invalid = [&] { return Errorf("invalid revision %s", revision); };
  std::string_view digits = revision;
  if (size_t dot = digits.find(kTagSeparator); dot != std::string_view::npos) {
    // The tag is everything after the first dot, so "1.2.3" fails here on its second dot.
    if (!Base36(digits.substr(dot + 1))) return invalid();
    digits = digits.substr(0, dot);
  }
  if (digits.empty()) return invalid();  // ".a": a tag without its sequence
  bool negative = false;
  if (digits[0] == '-' || digits[0] == '+') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A sign without digits.
  if (digits.empty()) return invalid();
  // Accumulated as a magnitude so that the most negative number reads too.
  uint64_t v = 0;
  // Magnitudes reach 2^63 below zero but 2^63 - 1 above it.
  const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return invalid();
    // Tested before multiplying: v * 36 + d stays within limit exactly when v is at most (limit -
    // d) / 36, rounded down. d is at most 35, so the subtraction cannot wrap.
    if (v > (limit - static_cast<uint64_t>(d)) / 36) return invalid();
    v = v * 36 + static_cast<uint64_t>(d);
  }
  // Negating as unsigned avoids signed overflow for a magnitude of 2^63, which has no positive
  // int64_t.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::string SeqToRevision(int64_t seq) {
  if (seq < 0) return "";
  // The loop below would give no digit for zero.
  if (seq == 0) return "0";
  std::string out;
  // Digits come out lowest first and are put in front: 46 gives a, then 1, so "1a".
  for (auto v = static_cast<uint64_t>(seq); v > 0; v /= 36) {
    int d = static_cast<int>(v % 36);
    out.insert(out.begin(), static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
  }
  return out;
}

// A negative sequence has no text, so it stays empty even when a tag is given.
std::string SeqToTaggedRevision(int64_t seq, std::string_view tag) {
  std::string text = SeqToRevision(seq);
  if (text.empty() || tag.empty()) return text;
  text += kTagSeparator;
  text += tag;
  return text;
}

// The result is a view into revision and lives no longer than that text.
std::string_view RevisionTag(std::string_view revision) {
  size_t dot = revision.find(kTagSeparator);
  return dot == std::string_view::npos ? std::string_view() : revision.substr(dot + 1);
}

std::string RetagRevision(std::string_view revision, std::string_view tag) {
  if (revision.empty() || revision == "*" || tag.empty()) return std::string(revision);
  std::string_view own = RevisionTag(revision);
  // Tags are index sequences: the later one is the newer; one that does not
  // read as a sequence counts as none.
  auto order = [](std::string_view t) -> int64_t {
    if (t.empty()) return -1;
    Result<int64_t> n = RevisionToSeq(t);
    return n.ok() ? *n : -1;
  };
  // Compared as numbers, since as text "z" (35) would sort after "10" (36). On a tie the text
  // stays, also when neither tag reads as a number.
  if (order(own) >= order(tag)) return std::string(revision);
  // Cuts the old tag together with its dot: "5.a" retagged with b becomes "5.b".
  std::string text(revision.substr(0, revision.size() - (own.empty() ? 0 : own.size() + 1)));
  text += kTagSeparator;
  text += tag;
  return text;
}

namespace {
// Where the index document's root keeps the counter: {"first": the first
// tag it gave, "next": the next one}, both decimal.
constexpr std::string_view kFirstTag = "first", kNextTag = "next";

// Reads a JSON number as a non-negative integer from its text, refusing forms like 3.5 or 1e3,
// where strtoll stops before the end.
std::optional<int64_t> Decimal(const json::Json& v) {
  if (!v.IsFloat()) return std::nullopt;
  std::string text(v.Text());
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so an older value would look like a
  // failure.
  errno = 0;
  long long n = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || *end != '\0' || n < 0) return std::nullopt;
  return static_cast<int64_t>(n);
}
}  // namespace

// Without a stored counter, numbering starts at newSeq, or at 0 if that is negative, and first_
// stays -1 until a tag is taken. A stored one must hold both numbers with next not below first.
std::optional<RevisionTags> RevisionTags::Read(const json::Json& stored, int64_t newSeq, bool first) {
  RevisionTags t;
  t.enabled_ = !first;
  t.next_ = std::max<int64_t>(newSeq, 0);
  if (!stored) return t;
  json::Object o = stored.AsObject();
  std::optional<int64_t> from = o ? Decimal(o.Value(kFirstTag)) : std::nullopt;
  std::optional<int64_t> next = o ? Decimal(o.Value(kNextTag)) : std::nullopt;
  if (!from || !next || *next < *from) return std::nullopt;
  t.first_ = *from;
  t.next_ = *next;
  return t;
}

// Compares the inherited text with the range of tags given so far. With first_ 5 and next_ 9, a
// text changed to "3.7" needs no own tag, while "3.4", "3.9" and an untagged "3" do. Tags taken
// during this write extend the range at once.
bool RevisionTags::Needs(bool inherits, const std::optional<std::string>& before,
                         const std::optional<std::string>& after) const {
  if (!enabled_) return false;
  if (!inherits || !after || first_ < 0 || (before && *before == *after)) return true;
  std::string_view tag = RevisionTag(*after);
  if (tag.empty()) return true;
  Result<int64_t> n = RevisionToSeq(tag);
  return !n.ok() || *n < first_ || *n >= next_;
}

std::string RevisionTags::Take() {
  // Must come before the increment, so that the range includes the tag given now.
  if (first_ < 0) first_ = next_;
  taken_ = true;
  return SeqToRevision(next_++);
}

// Call it after the last Take, or the next write would give the same tags again. Before any Take
// first_ may be -1, which Decimal refuses when the counter is read back.
json::Json RevisionTags::ToJson() const {
  return json::Json(
      json::NewObject({{std::string(kFirstTag), json::Float(first_)}, {std::string(kNextTag), json::Float(next_)}}));
}

}  // namespace tarqo::namespace2::internal::commitlog
