/*
 * Puts a namespace store through seeded random writes and checks after each step that revision
 * texts stay tied to the nodes they were shown for. Go alternates Step, which draws a write and
 * hands it to Write, with Observe, which reads the tree and compares it with the texts recorded so
 * far. Observe also puts each newly seen text into held_, from which Step takes the expectations
 * of later conditional writes. Failures collect in faults_, and the first step with one ends the
 * run. RunShapes repeats this over consecutive seeds and adds up the counts.
 */
#include "storage/namespace2/testing/shapes.h"

#include <algorithm>
#include <any>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <utility>

#include "storage/commitlog/mocks/mock_registry.h"
#include "storage/namespace2/internal/vostrin/vostrin.h"
#include "storage/namespace2/namespace2.h"
#include "utils/sprintf.h"
#include "utils/time/backoff.h"

namespace tarqo::namespace2::testing {

namespace {

namespace vostrin = internal::vostrin;

// Caps the fault texts a report keeps. A faulty run adds a single text, however many faults it
// met, so this counts runs.
constexpr size_t kMaxFaultyRuns = 5;
const std::vector<std::string> kDirs{"a", "a/b", "a/b/c"};
// Directories' names among them, so that files and directories take each
// other's places.
const std::vector<std::string> kFiles{"f0", "a/f1", "a/b/f0", "a/b/f2", "a/b/c/f1", "a", "a/b", "a/b/c"};

using Writes = std::map<std::string, std::any>;

// What a text stands for at a path: its type, a junction's kind, a file's value.
std::string NodeOf(const Context& ctx, const fs::FilePtr& f) {
  // The result is compared as a whole string: Write expects exactly "file " and the value, and
  // Observe takes a different string for a different node. An unreadable file and one without a
  // value therefore get texts of their own.
  switch (f->FileType()) {
    case fs::FileTypeFile: {
      auto text = fs::StringContents(ctx, f);
      return text.ok() ? "file " + text->value_or("<none>") : "file <unreadable: " + text.error().Message() + ">";
    }
    case fs::FileTypeDirectory: {
      const std::string junction = fs::GetJunctionType(f);
      return junction.empty() ? "directory" : "junction " + junction;
    }
    default:
      return Sprintf("type %d", int(f->FileType()));
  }
}

class run {
 public:
  // The report is kept by reference and must outlive the run, which adds its counts and its fault
  // text to it.
  run(uint64_t seed, int steps, ShapesReport& report) : rng_(seed), seed_(seed), steps_(steps), report_(report) {}

  // Whether every step held.
  bool Go() {
    // A step that found a fault is neither observed nor followed by another, so the steps listed
    // in the report end at the one that broke a rule.
    for (int step = 0; step < steps_ && faults_.empty(); step++) {
      report_.steps++;
      Step();
      if (faults_.empty()) Observe();
    }
    if (faults_.empty()) return true;
    std::string text = Sprintf("seed %d: ", seed_);
    for (size_t i = 0; i < faults_.size(); i++) text += (i ? "; " : "") + faults_[i];
    text += "\n  after:";
    // done_ holds the failed writes too, with their errors, so the list shows what the store was
    // asked and not only what it took.
    for (const std::string& s : done_) text += "\n    " + s;
    report_.faults.push_back(std::move(text));
    return false;
  }

 private:
  // Every choice comes from the run's one generator, so adding, dropping or reordering a draw
  // changes what a given seed does.
  size_t Pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  const std::string& Pick(const std::vector<std::string>& from) { return from[Pick(from.size())]; }

  // Opens a new handle at each call, so that checks do not go through the handle that wrote. On
  // failure the fault is already recorded and the caller only has to stop at the null.
  std::shared_ptr<fs::NamespaceReadWriter> Handle() {
    auto ns = provider_->Open(ctx_);
    if (!ns.ok()) {
      faults_.push_back("open: " + ns.error().Message());
      return nullptr;
    }
    return *ns;
  }

  // The whole tree through a fresh handle; null after a fault.
  fs::FileTreePtr ReadAll() {
    auto ns = Handle();
    if (!ns) return nullptr;
    fs::TreeResult r = ns->Read(ctx_, nullptr);
    if (r.error) {
      faults_.push_back("read: " + r.error.Message());
      return nullptr;
    }
    return r.tree;
  }

  // Gives nothing both for an absent path and after a failed read, which ReadAll has already
  // recorded as a fault. A node without a revision gives an empty string.
  std::optional<std::string> TextAt(const std::string& path) {
    fs::FileTreePtr tree = ReadAll();
    fs::FilePtr f = tree ? tree->GetFile(fs::NewPath(path)) : nullptr;
    if (!f) return std::nullopt;
    return f->ExpectedRevision().value_or("");
  }

  // Writes w through a fresh handle. values: the files it writes, which an
  // acknowledged write must show; held: the path it writes holding a text,
  // which must be refused when the path shows another one now.
  void Write(const Writes& w, std::string what, const std::map<std::string, std::string>& values = {},
             const std::string& held = "", const std::string& text = "") {
    std::optional<std::string> now;
    if (!held.empty()) {
      // This must be read before the write, which may change the text. The run has one writer and
      // works in sequence, so nothing moves between this read and the write.
      now = TextAt(held);
      what += Sprintf(" (now %s)", now ? "\"" + *now + "\"" : "nothing");
    }
    auto tree = fs::TryBuildFileTree(w);
    auto ns = Handle();
    if (!tree.ok() || !ns) {
      faults_.push_back(what + ": " + (tree.ok() ? "no handle" : tree.error().Message()));
      return;
    }
    fs::TreeResult r = ns->Write(ctx_, *tree, "");
    // An error alone is no fault, since many random writes may rightly fail. It counts as refused
    // only when the write held a text and the error names conflicting files.
    if (r.error) {
      done_.push_back(what + " -> " + r.error.Message().substr(0, 100));
      if (!held.empty() && fs::ConflictingFiles(r.error)) report_.refused++;
      return;
    }
    done_.push_back(what);
    report_.acknowledged++;
    // An absent path compares unequal to every text, so an acknowledged write on a node that has
    // since gone is a fault as well.
    if (!held.empty() && now != text) faults_.push_back("acknowledged on a text the path no longer shows: " + what);
    fs::FileTreePtr after = ReadAll();
    if (!after) return;
    for (const auto& [path, value] : values) {
      fs::FilePtr f = after->GetFile(fs::NewPath(path));
      const std::string shown = f ? NodeOf(ctx_, f) : "nothing";
      if (shown != "file " + value) faults_.push_back(Sprintf("%s: %s reads %s", what, path, shown));
    }
  }

  // The kind is an index into the names listed in Step: 0 is plain and has no contents, while 1
  // and 2 carry a config whose flag is true only for 2, the partitioned one.
  static std::any Junction(int kind) {
    auto j = fs::NewDirectory()->WithMetadataKey("junction", "vostrin");
    if (kind > 0) j->WithContents(vostrin::NewConfig(kind == 2));
    return std::any(fs::FilePtr(j));
  }

  // One draw out of ten picks the action: 0 and 1 write a file, 2 to 6 have an action each, and 7
  // to 9 write on a held text, so three steps in ten are conditional. Some draws end without a
  // write, but still count as steps and are observed.
  void Step() {
    // The counter moves on at each step, written or not, so no two steps of a run share a value
    // and a stale read cannot pass for a new one.
    const std::string v = Sprintf("v%d", value_++);
    switch (Pick(10)) {
      case 0:
      case 1: {
        const std::string& p = Pick(kFiles);
        Write({{p, v}}, "write " + p + "=" + v, {{p, v}});
        return;
      }
      case 2: {
        const std::string &p = Pick(kFiles), &q = Pick(kFiles);
        // One tree cannot hold a path as a file and also something beneath it: "a" with "a/f1"
        // would need that. Such pairs are skipped.
        if (p == q || fs::NewPath(p).Contains(fs::NewPath(q)) || fs::NewPath(q).Contains(fs::NewPath(p))) return;
        Write({{p, v}, {q, v + "b"}}, "write " + p + "=" + v + ", " + q + "=" + v + "b", {{p, v}, {q, v + "b"}});
        return;
      }
      case 3: {
        const std::string& p = Pick(2) ? Pick(kDirs) : Pick(kFiles);
        Write({{p, fs::DeleteFile()}}, "delete " + p);
        return;
      }
      case 4: {
        const std::string& d = Pick(kDirs);
        const int kind = static_cast<int>(Pick(3));
        const char* kinds[] = {"plain", "configured", "partitioned"};
        if (Pick(2)) {
          Write({{d, Junction(kind)}}, Sprintf("%s junction at %s", kinds[kind], d));
        } else {
          const std::string f = d + "/f0";
          Write({{d, Junction(kind)}, {f, v}}, Sprintf("%s junction at %s, %s=%s", kinds[kind], d, f, v), {{f, v}});
        }
        return;
      }
      case 5: {
        const std::string& d = Pick(kDirs);
        Write({{d, std::any(fs::FilePtr(fs::NewDirectory()->WithMetadataKey("junction", std::any())))}},
              "dissolve " + d);
        return;
      }
      case 6: {
        const std::string& d = Pick(kDirs);
        auto root = std::any(fs::FilePtr(fs::NewDirectory()->WithMetadataKey("commit_log_root", true)));
        if (Pick(2)) {
          Write({{d, root}}, "log root " + d);
        } else {
          const std::string f = d + "/f2";
          Write({{d, root}, {f, v}}, "log root " + d + ", " + f + "=" + v, {{f, v}});
        }
        return;
      }
      default: {
        if (held_.empty()) return;
        // Entries are never removed from held_, so the text drawn may be current or long replaced.
        // Both are wanted: the first may be acknowledged, the second must be refused.
        const auto [p, text, type] = held_[Pick(held_.size())];
        switch (Pick(4)) {
          case 0:  // the file written, or put in the directory's place
            Write({{p, fs::FilePtr(fs::NewFile()->WithContents(v)->WithExpectedRevision(text))}},
                  Sprintf("write %s=%s holding \"%s\"", p, v, text), {{p, v}}, p, text);
            return;
          case 1: {  // the directory written, or put in the file's place
            const std::string f = p + "/f1";
            Write({{p, fs::FilePtr(fs::NewDirectory()->WithExpectedRevision(text))}, {f, v}},
                  Sprintf("directory %s holding \"%s\", %s=%s", p, text, f, v), {{f, v}}, p, text);
            return;
          }
          case 2:
            Write({{p, fs::FilePtr(fs::DeleteFile()->WithExpectedRevision(text))}},
                  Sprintf("delete %s holding \"%s\"", p, text), {}, p, text);
            return;
          default: {  // a file beside it, the held node written as it is
            // The type is the one seen along with the text. For a file there is no directory to
            // write beside, and replacing it by one is the case above.
            if (type != fs::FileTypeDirectory) return;
            const std::string f = p + "/f0";
            Write({{p, fs::FilePtr(fs::NewDirectory()->WithExpectedRevision(text))}, {f, v}},
                  Sprintf("%s=%s in %s holding \"%s\"", f, v, p, text), {{f, v}}, p, text);
            return;
          }
        }
      }
    }
  }

  // What one text at one path was first seen to stand for, and whether the path has moved on from
  // it.
  struct shown {
    std::string node;
    bool left = false;  // the path showed another text or nothing since
  };

  void Observe() {
    fs::FileTreePtr tree = ReadAll();
    if (!tree) return;
    std::set<std::string> present;
    (void)tree->Walk([&](const fs::FileTreePtr& n, const fs::Path& path) -> Error {
      if (path.empty() || !n->HasFile()) return Error();
      const fs::FilePtr f = n->File();
      const std::string p = path.String(), text = f->ExpectedRevision().value_or("<none>"),
                        node = NodeOf(ctx_, f);
      present.insert(p);
      auto& texts = seen_[p];
      // Inserts only when the text is new at this path. Otherwise the first node seen stays, and
      // the present one is judged against it.
      auto [it, fresh] = texts.try_emplace(text, shown{node});
      if (!fresh) {
        if (it->second.node != node) {
          faults_.push_back(Sprintf("%s reads \"%s\" as %s, which it read as %s", p, text, node, it->second.node));
        } else if (it->second.left) {
          faults_.push_back(Sprintf("%s reads \"%s\" again, which it had left (%s)", p, text, node));
        }
      } else {
        held_.push_back({p, text, f->FileType()});
      }
      // Only the text shown now stays current. If a path shows r1, then r2, r1 is marked here, and
      // a later read of r1 is reported as a return.
      for (auto& [t, s] : texts) {
        if (t != text) s.left = true;
      }
      return Error();
    });
    // The walk meets only paths that exist, so the texts of vanished ones are marked here. Without
    // this, a path deleted and made again under its old text would go unnoticed.
    for (auto& [p, texts] : seen_) {
      if (present.count(p)) continue;
      for (auto& [t, s] : texts) s.left = true;
    }
  }

  std::mt19937_64 rng_;
  uint64_t seed_;
  int steps_;
  ShapesReport& report_;
  Context ctx_ = WithTenant(Background(), "acme");
  // All handles of a run come from this provider and so meet the same store, while the new
  // registry keeps one seed's writes from the next.
  std::shared_ptr<fs::NamespaceProvider> provider_ = NewNamespaceProvider(commitlog::mocks::NewMockRegistry());
  int value_ = 0;
  std::vector<std::string> done_, faults_;
  // Path, then text, then what that text stood for. Texts are kept to the end of the run, since a
  // return may come many steps later.
  std::map<std::string, std::map<std::string, shown>> seen_;
  struct heldText {
    std::string path, text;
    fs::FileType type;
  };
  std::vector<heldText> held_;
};

}  // namespace

ShapesReport RunShapes(const Shapes& shapes) {
  time::SetBackoffScale(0);
  ShapesReport report;
  size_t faulty = 0;
  for (int r = 0; r < shapes.runs; r++) {
    ShapesReport one;
    // Each run gets a report of its own, so its faults can be capped below while its counts are
    // always added. With seed 1 and 100 runs the seeds are 1 to 100.
    if (!run(shapes.seed + static_cast<uint64_t>(r), shapes.steps, one).Go()) faulty++;
    report.steps += one.steps;
    report.acknowledged += one.acknowledged;
    report.refused += one.refused;
    for (std::string& f : one.faults) {
      if (report.faults.size() < kMaxFaultyRuns) report.faults.push_back(std::move(f));
    }
  }
  // Written only when texts were dropped: with 7 faulty runs the report holds 5 texts and then
  // "... 7 runs found faults".
  if (faulty > report.faults.size()) report.faults.push_back(Sprintf("... %d runs found faults", faulty));
  time::SetBackoffScale(1);
  return report;
}

}  // namespace tarqo::namespace2::testing
