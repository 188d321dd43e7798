// A seeded random driver of the policy store as its callers drive it:
// threads of two users write and delete their drafts of a few files of one
// root (holding revisions read earlier, with "*", with "" or with none) and
// promote them (holding a revision read earlier, or "*"), at once. Every
// acknowledged operation is then replayed in the order of the namespace
// revision it wrote, against a model of each user's drafts and of the
// published files: the store must hold at every revision what the
// operations acknowledged up to it made, an operation holding a revision
// must have found the draft as it was read, and a promotion must have
// published what the draft held.
#include <algorithm>
#include <mutex>
#include <random>

#include "http/errors.h"
#include "services/policies/v2/controller.h"
#include "services/policies/v2/test_fixture.h"
#include "storage/namespace2/fs/filter.h"
#include "utils/sprintf.h"
#include "utils/testing/together.h"
#include "utils/time/backoff.h"

namespace tarqo::policies {
namespace {

using testing::Store;

const std::vector<std::string> kUsers{"alice", "bob"};
const std::vector<std::string> kFiles{"f0.rego", "f1.rego", "f2.rego"};

std::string DraftPath(const std::string& user, const std::string& file) {
  return "policies/r/draft/" + user + "/files/" + file;
}
std::string PublishedPath(const std::string& file) { return "policies/r/published/master/files/" + file; }

std::string Shown(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "nothing"; }

// Forwards to a handle and keeps the revision of the last write it passed on.
class revisionRecorder final : public fs::NamespaceReadWriter {
 public:
  explicit revisionRecorder(std::shared_ptr<fs::NamespaceReadWriter> inner) : inner_(std::move(inner)) {}
  fs::TreeResult Read(const Context& ctx, const fs::TreeFilterPtr& f) override { return inner_->Read(ctx, f); }
  std::string Tenant() const override { return inner_->Tenant(); }
  fs::TreeResult Write(const Context& ctx, const fs::FileTreePtr& change, const std::string& reason) override {
    fs::TreeResult w = inner_->Write(ctx, change, reason);
    if (!w.error) revision = w.revision;
    return w;
  }
  int64_t revision = -1;

 private:
  std::shared_ptr<fs::NamespaceReadWriter> inner_;
};

// What a user read of a draft: the revision of the read, the draft's
// revision text ("" for none) and its text.
struct draftRead {
  int64_t at = -1;
  std::string revision;
  std::optional<std::string> text;
};

enum Kind { kWrite, kDelete, kPromote };

// One acknowledged operation.
struct Op {
  int64_t revision = -1;
  Kind kind = kWrite;
  std::string user, file, what;
  std::optional<std::string> text;     // what a write wrote
  std::optional<draftRead> held;       // the read it held the revision of
};

struct Model {
  std::map<std::pair<std::string, std::string>, std::string> drafts;  // (user, file)
  std::map<std::string, std::string> published;
};

class driver {
 public:
  driver(uint64_t seed, int threads, int operations) : seed_(seed), threads_(threads), operations_(operations) {
    s_.Put({{"policies/r/root.json", "={}"}});
  }

  std::vector<std::string> Run() {
    std::vector<std::vector<Op>> done(static_cast<size_t>(threads_));
    tarqo::testing::RunTogether(threads_, [this, &done](int t) { worker(t, done[static_cast<size_t>(t)]); });
    for (auto& ops : done) {
      for (Op& op : ops) ops_.push_back(std::move(op));
    }
    check();
    return faults_;
  }

  int64_t acknowledged() const { return static_cast<int64_t>(ops_.size()); }
  int64_t refused = 0;

 private:
  void Fault(std::string what) {
    std::lock_guard lock(mu_);
    if (faults_.size() < 20) faults_.push_back(std::move(what));
  }

  Result<draftRead> ReadDraft(fs::NamespaceReadWriter& ns, const Context& ctx, const std::string& user,
                              const std::string& file) {
    const fs::Path path = fs::NewPath(DraftPath(user, file));
    fs::TreeResult r = ns.Read(ctx, fs::FilterToPaths({path}));
    if (r.error) return r.error;
    draftRead out;
    out.at = r.revision;
    fs::FilePtr f = r.tree ? r.tree->GetFile(path) : nullptr;
    if (!f || f->FileType() != fs::FileTypeFile) return out;
    out.revision = f->ExpectedRevision().value_or("");
    TARQO_ASSIGN_OR_RETURN(out.text, fs::StringContents(ctx, f));
    return out;
  }

  void worker(int t, std::vector<Op>& done) {
    std::mt19937_64 rng(seed_ * 1000003 + static_cast<uint64_t>(t));
    auto pick = [&](const std::vector<std::string>& from) {
      return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
    };
    const std::string user = kUsers[static_cast<size_t>(t) % kUsers.size()];
    const Context ctx = s_.As(user);
    auto handle = *s_.provider->Open(ctx);
    std::map<std::string, draftRead> held;  // reads whose revisions it holds, by file
    // write, write with "*", with "" or on a held revision; delete, on a
    // held revision; promote "*" or on a held revision; read and hold
    std::discrete_distribution<int> kinds{15, 8, 6, 12, 8, 8, 8, 8, 20};
    for (int i = 0; i < operations_; i++) {
      const std::string file = pick(kFiles);
      const std::string tag = Sprintf("s%d.t%d.%d", seed_, t, i);
      const int kind = kinds(rng);
      const bool holding = kind == 3 || kind == 5 || kind == 7;
      if (kind == 8 || (holding && !held.count(file))) {
        auto r = ReadDraft(*handle, ctx, user, file);
        if (!r.ok()) {
          Fault(tag + " reads: " + r.error().Message());
          continue;
        }
        held[file] = *r;
        continue;
      }
      Op op;
      op.user = user;
      op.file = file;
      std::optional<std::string> revision;
      if (holding) {
        op.held = held[file];
        held.erase(file);
        revision = op.held->revision;
      }
      auto rec = std::make_shared<revisionRecorder>(handle);
      auto controller = NewController(ctx, rec);
      Error err;
      if (kind <= 3) {
        op.kind = kWrite;
        op.text = "package r\n\n# " + tag + "\n";
        if (kind == 1) revision = "*";
        if (kind == 2) revision = "";
        PoliciesCommit commit;
        commit.PolicyOverlayID = {"draft", user};
        commit.Payload[file].Content = op.text;
        commit.Payload[file].Revision = revision;
        op.what = Sprintf("%s writes %s's %s expecting %s", tag, user, file, Shown(revision));
        err = controller->Upsert(ctx, "r", commit, {});
      } else if (kind <= 5) {
        op.kind = kDelete;
        PoliciesCommit commit;
        commit.PolicyOverlayID = {"draft", user};
        commit.Payload[file].Revision = revision;
        op.what = Sprintf("%s deletes %s's %s expecting %s", tag, user, file, Shown(revision));
        err = controller->Upsert(ctx, "r", commit, {});
      } else {
        op.kind = kPromote;
        if (kind == 6) revision = "*";
        PoliciesPromote p;
        p.PolicyOverlayID = {"draft", user};
        p.Files = {{file, *revision}};
        op.what = Sprintf("%s promotes %s's %s at %s", tag, user, file, Shown(revision));
        err = controller->Promote(ctx, "r", p, {});
      }
      if (op.held) op.what += Sprintf(" (read %s at %d)", Shown(op.held->text), op.held->at);
      if (err) {
        if (!fs::ConflictingFiles(err) && !http::CheckErrorForStatus(err, 404)) {
          Fault(op.what + " failed: " + err.Message());
        }
        std::lock_guard lock(mu_);
        refused++;
        continue;
      }
      op.revision = rec->revision;
      if (op.revision < 0) {
        // Nothing to write: a deletion of a draft there was none of.
        if (op.kind != kDelete) Fault(op.what + ": acknowledged without a write");
        continue;
      }
      done.push_back(std::move(op));
    }
  }

  // What the store holds at revision, in the model's terms.
  Result<Model> ReadAt(int64_t revision) {
    TARQO_ASSIGN_OR_RETURN(auto reader,
                           s_.provider->OpenReadonly(s_.ctx, fs::IndexRevisionPointer{revision, std::nullopt}));
    fs::TreeResult r = reader->Read(s_.ctx, nullptr);
    if (r.error) return r.error;
    Model m;
    auto text = [&](const std::string& path) -> Result<std::optional<std::string>> {
      fs::FilePtr f = r.tree->GetFile(fs::NewPath(path));
      if (!f || f->FileType() != fs::FileTypeFile) return std::optional<std::string>();
      TARQO_ASSIGN_OR_RETURN(std::optional<std::string> t, fs::StringContents(s_.ctx, f));
      return t ? t : std::optional<std::string>("<empty>");
    };
    for (const std::string& file : kFiles) {
      for (const std::string& user : kUsers) {
        TARQO_ASSIGN_OR_RETURN(auto t, text(DraftPath(user, file)));
        if (t) m.drafts[{user, file}] = *t;
      }
      TARQO_ASSIGN_OR_RETURN(auto t, text(PublishedPath(file)));
      if (t) m.published[file] = *t;
    }
    return m;
  }

  // A deletion that removed nothing reports the revision it read, which the
  // operation that wrote it made, so it comes after that one. Each revision
  // has one writer: a write or promotion, else a deletion; one held on a
  // draft's revision removed that draft, an unconditional one may have found
  // none, one held on no draft always did.
  static int Order(const Op& op) {
    if (op.kind != kDelete) return 0;
    if (!op.held) return 2;
    return op.held->text ? 1 : 3;
  }

  // More than one writer at a revision: an operation acknowledged without
  // its write.
  void CheckOneWriter(size_t from, size_t to) {
    int writers = 0;
    for (size_t i = from; i < to; i++) writers += Order(ops_[i]) <= 1;
    if (writers <= 1) return;
    std::string what;
    for (size_t i = from; i < to; i++) what += "; " + ops_[i].what;
    Fault(Sprintf("%d operations that each write acknowledged at revision %d%s", writers, ops_[from].revision, what));
  }

  void check() {
    std::stable_sort(ops_.begin(), ops_.end(), [](const Op& a, const Op& b) {
      if (a.revision != b.revision) return a.revision < b.revision;
      return Order(a) < Order(b);
    });
    Model model;
    size_t next = 0;
    const int64_t head = ops_.empty() ? -1 : ops_.back().revision;
    for (int64_t r = 0; r <= head; r++) {
      size_t end = next;
      while (end < ops_.size() && ops_[end].revision == r) end++;
      CheckOneWriter(next, end);
      for (; next < end; next++) {
        const Op& op = ops_[next];
        const std::pair<std::string, std::string> key{op.user, op.file};
        auto draft = [&]() -> std::optional<std::string> {
          auto it = model.drafts.find(key);
          return it == model.drafts.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        if (op.held && draft() != op.held->text) {
          Fault(Sprintf("%s, acknowledged at revision %d where the draft was %s: an update was lost", op.what, r,
                        Shown(draft())));
        }
        switch (op.kind) {
          case kWrite:
            model.drafts[key] = *op.text;
            break;
          case kDelete:
            model.drafts.erase(key);
            break;
          case kPromote:
            if (!draft()) {
              Fault(Sprintf("%s, acknowledged at revision %d where there was no draft: it published what was gone",
                            op.what, r));
            } else {
              model.published[op.file] = *draft();
            }
            model.drafts.erase(key);
            break;
        }
      }
      // The root's descriptor and the promotions' own entries are all
      // revisions of the store too: compare every one.
      auto got = ReadAt(r);
      if (!got.ok()) {
        Fault(Sprintf("reading revision %d: %s", r, got.error().Message()));
        continue;
      }
      if (got->drafts != model.drafts || got->published != model.published) {
        std::string diff;
        for (const auto& [k, v] : model.drafts) {
          auto it = got->drafts.find(k);
          if (it == got->drafts.end() || it->second != v) diff += Sprintf(" [%s's %s: %s]", k.first, k.second, v);
        }
        for (const auto& [k, v] : got->drafts) {
          if (!model.drafts.count(k)) diff += Sprintf(" [%s's %s stored: %s]", k.first, k.second, v);
        }
        for (const auto& [k, v] : model.published) {
          auto it = got->published.find(k);
          if (it == got->published.end() || it->second != v) diff += Sprintf(" [published %s: %s]", k, v);
        }
        for (const auto& [k, v] : got->published) {
          if (!model.published.count(k)) diff += Sprintf(" [published %s stored: %s]", k, v);
        }
        Fault(Sprintf("revision %d differs from what was acknowledged:%s", r, diff));
        model = *got;  // told once
      }
    }
  }

  uint64_t seed_;
  int threads_, operations_;
  Store s_;
  std::mutex mu_;
  std::vector<Op> ops_;
  std::vector<std::string> faults_;
};

TEST(PolicyStore, RandomWritersKeepEveryAcknowledgedFile) {
  time::SetBackoffScale(0);
  constexpr int kThreads = 6, kOperations = 25;
  // Every seed run is checked whole; how many of its operations the store
  // acknowledged or refused depends on how the threads met, so further
  // seeds run until a quarter of all operations were acknowledged and some
  // refused (one seed on its own can fall short under load).
  int64_t acknowledged = 0, refused = 0, operations = 0;
  uint64_t seed = 1;
  for (; seed <= 4 || (seed <= 16 && (acknowledged * 4 <= operations || refused == 0)); seed++) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    driver d(seed, kThreads, kOperations);
    std::vector<std::string> faults = d.Run();
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
    acknowledged += d.acknowledged();
    refused += d.refused;
    operations += kThreads * kOperations;
  }
  EXPECT_GT(acknowledged * 4, operations) << "over " << seed - 1 << " seeds";
  EXPECT_GT(refused, 0) << "over " << seed - 1 << " seeds";
  time::SetBackoffScale(1);
}

}  // namespace
}  // namespace tarqo::policies
