#include "storage/namespace2/testing/random_writes.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <tuple>

#include "storage/commitlog/mocks/mock_registry.h"
#include "storage/namespace2/fs/filter.h"
#include "storage/namespace2/internal/vostrin/vostrin.h"
#include "storage/namespace2/namespace2.h"
#include "types/types.h"
#include "utils/sprintf.h"
#include "utils/testing/together.h"
#include "utils/time/backoff.h"

namespace tarqo::namespace2::testing {

namespace {

// Directories nest three deep below the root, two at each level, so that
// writers keep meeting where logs are rooted; subtree deletes take any of
// them, and with them their logs.
const std::vector<std::vector<std::string>> kLevels{{"a", "b"}, {"x", "y"}, {"p", "q"}};
const std::vector<std::string> kNames{"f0", "f1", "f2"};
const std::string kCounter = "n";
constexpr int kCounterAttempts = 50;
constexpr size_t kMaxFaults = 20;

std::string Join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

std::string Shown(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "nothing"; }

// A failed write's message, with the files of a conflict and their revisions.
std::string Failure(const Error& err) {
  std::string text = err.Message();
  fs::FileTreePtr conflict = fs::ConflictingFiles(err);
  if (!conflict) return text;
  (void)conflict->Walk([&](const fs::FileTreePtr& n, const fs::Path& path) -> Error {
    if (!n->HasFile()) return Error();
    auto current = n->File()->CurrentRevision(Context());
    text += Sprintf(" [%s: type %d, expected %s, current %s]", path.String(), int(n->File()->FileType()),
                    Shown(n->File()->ExpectedRevision()), current.ok() ? Shown(*current) : "?");
    return Error();
  });
  return text;
}

// One acknowledged operation.
struct Op {
  int64_t revision = -1;
  std::string what;
  // Nothing: deleted, with all below it. A file written ends what was below
  // it; a change names the nodes above what it writes or deletes as
  // directories, so that files there are gone.
  std::map<std::string, std::optional<std::string>> files;
  std::string subtree;   // deleted with all below it ("": none)
  std::string junction;  // declared or dissolved there: a directory, whatever was there
  // Conditional writes and counters: what they read of path, at readRevision.
  bool conditional = false;
  bool refused = false;  // a conditional write that met a conflict
  std::string path;
  std::optional<std::string> read;
  int64_t readRevision = -1;

  bool Deletes() const {
    if (!subtree.empty()) return true;
    for (const auto& [path, value] : files) {
      if (!value) return true;
    }
    return false;
  }
};

using Model = std::map<std::string, std::string>;

void EraseBelow(Model& model, const std::string& path) {
  const std::string below = path + "/";
  for (auto it = model.lower_bound(below); it != model.end() && it->first.compare(0, below.size(), below) == 0;) {
    it = model.erase(it);
  }
}

// The directories down to path are directories: files there are gone.
void EraseAbove(Model& model, const std::string& path) {
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    model.erase(path.substr(0, slash));
  }
}

void Apply(const Op& op, Model& model) {
  for (const std::string& path : {op.subtree, op.junction}) {
    if (path.empty()) continue;
    EraseAbove(model, path);
    model.erase(path);
    if (path == op.subtree) EraseBelow(model, path);
  }
  for (const auto& [path, value] : op.files) {
    EraseAbove(model, path);
    EraseBelow(model, path);
    if (value) model[path] = *value;
    else model.erase(path);
  }
}

std::optional<std::string> ValueIn(const Model& m, const std::string& path) {
  auto it = m.find(path);
  return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// One round: the threads on a fresh store, then the check.
class driver {
 public:
  driver(const RandomWrites& run, int round) : run_(run), round_(round) {}

  RandomWritesReport Run() {
    for (int h = 0; h < std::max(run_.handles, 1); h++) {
      auto ns = provider_->Open(ctx_);
      if (!ns.ok()) return Failed("open: " + ns.error().Message());
      handles_.push_back(*ns);
    }
    const int threads = std::max(run_.threads, 1);
    std::vector<std::vector<Op>> done(static_cast<size_t>(threads));
    auto began = std::chrono::steady_clock::now();
    tarqo::testing::RunTogether(threads, [this, &done](int t) { worker(t, done[static_cast<size_t>(t)]); });
    for (auto& ops : done) {
      for (Op& op : ops) ops_.push_back(std::move(op));
    }
    report_.acknowledged = static_cast<int64_t>(ops_.size());
    auto written = std::chrono::steady_clock::now();
    check();
    report_.writeMillis = std::chrono::duration<double, std::milli>(written - began).count();
    report_.checkMillis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - written).count();
    return std::move(report_);
  }

 private:
  RandomWritesReport Failed(std::string why) {
    report_.faults.push_back(std::move(why));
    return std::move(report_);
  }

  void Fault(std::string what) {
    std::lock_guard lock(faultsMu_);
    report_.faults.push_back(std::move(what));
  }

  // What a reader at the head sees of path: the revision read, the value
  // (nothing for no file) and the revision a write on condition expects.
  struct readValue {
    int64_t revision = -1;
    std::optional<std::string> value;
    std::string expected;
    Error err;
  };
  struct heldRead {
    std::string path;
    readValue read;
  };
  readValue ReadPath(fs::NamespaceReadWriter& ns, const std::string& path) {
    readValue out;
    fs::TreeResult r = ns.Read(ctx_, fs::FilterToPaths({fs::NewPath(path)}));
    if (r.error) {
      out.err = r.error;
      return out;
    }
    out.revision = r.revision;
    fs::FilePtr f = r.tree ? r.tree->GetFile(fs::NewPath(path)) : nullptr;
    if (!f) return out;
    out.expected = f->ExpectedRevision().value_or("");
    if (f->FileType() != fs::FileTypeFile) return out;  // a directory: no value
    auto text = fs::StringContents(ctx_, f);
    if (!text.ok()) {
      out.err = text.error();
      return out;
    }
    out.value = *text;
    return out;
  }

  void worker(int t, std::vector<Op>& done) {
    std::mt19937_64 rng((run_.seed * 1000003 + static_cast<uint64_t>(round_)) * 1009 + static_cast<uint64_t>(t));
    auto pick = [&](const std::vector<std::string>& from) {
      return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
    };
    // A directory of depth from minDepth to the deepest, each depth as likely.
    auto dir = [&](size_t minDepth) {
      std::string d;
      const size_t depth = std::uniform_int_distribution<size_t>(minDepth, kLevels.size())(rng);
      for (size_t l = 0; l < depth; l++) d = Join(d, pick(kLevels[l]));
      return d;
    };
    fs::NamespaceReadWriter& ns = *handles_[static_cast<size_t>(t) % handles_.size()];
    // The revisions this thread read and holds for a later write.
    std::vector<heldRead> held;
    // A junction of a shape, declared at path.
    auto junction = [&](const std::string& at, int shape, std::string& what) {
      auto j = fs::NewDirectory()->WithMetadataKey("junction", "vostrin");
      if (shape > 0) j->WithContents(internal::vostrin::NewConfig(shape == 2));
      const char* shapes[] = {"plain", "default", "partitioned"};
      what += Sprintf(" declares a %s junction at %s", shapes[shape], at);
      return fs::FilePtr(j);
    };
    // write, delete a file, delete a subtree, write on condition, count,
    // delete a directory and write in it again, declare a junction, dissolve
    // one, make a directory a file, make a file a directory, delete a
    // directory and declare a junction there (or below it) holding a file,
    // read a file and hold its revision, write on a held revision, delete
    // the folder of a held file (and make it again, or a junction)
    const double d = run_.deletes ? 1 : 0, j = run_.junctions ? 1 : 0, y = run_.types ? 1 : 0, h = run_.held ? 1 : 0;
    std::discrete_distribution<int> kinds{30 + 10 * (1 - d), 10 * d, 5 * d, 25, 30, 5 * d, 6 * j, 3 * j,
                                          6 * y,             6 * y,  5 * d * j, 8 * h, 10 * h, 5 * d * h};
    for (int i = 0; i < run_.operations; i++) {
      const std::string tag = Sprintf("r%d.t%d.%d", round_, t, i);
      Op op;
      bool acknowledged = false;
      switch (const int kind = kinds(rng)) {
        case 0: {
          const int n = std::uniform_int_distribution<int>(1, 3)(rng);
          for (int k = 0; k < n; k++) op.files[Join(dir(0), pick(kNames))] = Sprintf("%s.%d", tag, k);
          op.what = tag + " writes";
          acknowledged = unconditional(ns, op);
          break;
        }
        case 1: {
          const bool counter = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
          const std::string path = Join(dir(0), counter ? kCounter : pick(kNames));
          op.files[path] = std::nullopt;
          op.what = tag + " deletes " + path;
          acknowledged = unconditional(ns, op);
          break;
        }
        case 2:
          op.subtree = dir(1);
          op.what = tag + " deletes " + op.subtree + "/";
          acknowledged = unconditional(ns, op);
          break;
        case 5: {
          op.subtree = dir(1);
          op.what = tag + " deletes " + op.subtree + "/ to make it again";
          if (unconditional(ns, op)) done.push_back(op);
          Op again;
          again.files[Join(op.subtree, pick(kNames))] = Sprintf("%s.again", tag);
          again.what = tag + " makes " + op.subtree + "/ again";
          if (unconditional(ns, again)) done.push_back(std::move(again));
          continue;
        }
        case 6:
        case 7: {
          const std::string at = dir(1);
          op.junction = at;
          fs::FilePtr file;
          if (kind == 7) {
            file = fs::NewDirectory()->WithMetadataKey("junction", std::any());
            op.what = tag + " dissolves a junction at " + at;
          } else {
            op.what = tag;
            file = junction(at, std::uniform_int_distribution<int>(0, 2)(rng), op.what);
          }
          acknowledged = unconditional(ns, op, fs::BuildFileTree({{at, file}}));
          break;
        }
        case 10:
        case 13: {
          // The folder of a held file or one above it (kind 13), or any;
          // what is made again is made at the held file's folder, the held
          // file's name as likely as another.
          std::string removed = dir(1);
          std::string remade = removed;
          std::string name = pick(kNames);
          if (kind == 13 && !held.empty()) {
            const std::string& path = held[std::uniform_int_distribution<size_t>(0, held.size() - 1)(rng)].path;
            if (size_t slash = path.rfind('/'); slash != std::string::npos) {
              remade = path.substr(0, slash);
              std::vector<size_t> cuts{remade.size()};
              for (size_t c = remade.find('/'); c != std::string::npos; c = remade.find('/', c + 1)) cuts.push_back(c);
              removed = remade.substr(0, cuts[std::uniform_int_distribution<size_t>(0, cuts.size() - 1)(rng)]);
              if (std::uniform_int_distribution<int>(0, 1)(rng)) name = path.substr(slash + 1);
            }
          }
          op.subtree = removed;
          op.what = tag + " deletes " + removed + "/";
          if (unconditional(ns, op)) done.push_back(op);
          // Then a configured or partitioned junction there or below it
          // (kind 10), or the folder made again, or left.
          const int then = kind == 10 ? 0 : std::uniform_int_distribution<int>(0, 2)(rng);
          if (then == 2) continue;
          Op again;
          std::string at = remade;
          const size_t depth = static_cast<size_t>(std::count(at.begin(), at.end(), '/')) + 1;
          if (kind == 10 && depth < kLevels.size() && std::uniform_int_distribution<int>(0, 1)(rng)) {
            at = Join(at, pick(kLevels[depth]));
          }
          const std::string file = Join(at, name);
          again.files[file] = Sprintf("%s.again", tag);
          again.what = tag;
          fs::FileTreePtr tree;
          if (then == 0) {
            again.junction = at;
            tree = fs::BuildFileTree({{at, junction(at, std::uniform_int_distribution<int>(1, 2)(rng), again.what)},
                                      {file, *again.files[file]}});
            again.what += " over what was removed";
          } else {
            again.what += " makes " + at + "/ again";
          }
          if (unconditional(ns, again, tree)) done.push_back(std::move(again));
          continue;
        }
        case 11:
        case 12: {
          if (kind == 11 || held.empty()) {
            std::string path = Join(dir(0), pick(kNames));
            // Half of them in a log of their own made just now, whose
            // texts are young.
            if (std::uniform_int_distribution<int>(0, 1)(rng)) {
              const std::string at = dir(1);
              path = Join(at, pick(kNames));
              op.files[path] = Sprintf("%s.own", tag);
              op.what = tag;
              const int shape = std::uniform_int_distribution<int>(-1, 2)(rng);
              fs::FilePtr root = shape < 0 ? fs::FilePtr(fs::NewDirectory()->WithMetadataKey("commit_log_root", true))
                                           : junction(at, shape, op.what);
              if (shape < 0) op.what += " makes " + at + " a log root";
              if (shape >= 0) op.junction = at;
              if (!unconditional(ns, op, fs::BuildFileTree({{at, root}, {path, *op.files[path]}}))) continue;
              done.push_back(op);
            }
            readValue r = ReadPath(ns, path);
            if (r.err) {
              Fault(tag + " reads " + path + ": " + r.err.Message());
              continue;
            }
            if (held.size() >= 4) held.erase(held.begin());
            held.push_back(heldRead{path, r});
            continue;
          }
          const size_t which = std::uniform_int_distribution<size_t>(0, held.size() - 1)(rng);
          const heldRead hold = held[which];
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(which));
          op.path = hold.path;
          acknowledged = onRead(ns, Sprintf("%s writes %s on the revision it held", tag, hold.path), hold.read, op,
                                Sprintf("%s.held", tag));
          break;
        }
        case 8: {
          const std::string at = dir(1);
          op.files[at] = Sprintf("%s.file", tag);
          op.what = tag + " makes " + at + "/ a file";
          acknowledged = unconditional(ns, op);
          break;
        }
        case 9: {
          const std::string at = Join(dir(0), pick(kNames));
          op.files[Join(at, pick(kNames))] = Sprintf("%s.below", tag);
          op.what = tag + " makes " + at + " a directory";
          acknowledged = unconditional(ns, op);
          break;
        }
        default: {
          const bool counter = kind == 4;
          // With types, a directory too, which the write makes a file.
          const bool directory = !counter && run_.types && std::uniform_int_distribution<int>(0, 3)(rng) == 0;
          op.path = directory ? dir(1) : Join(dir(0), counter ? kCounter : pick(kNames));
          acknowledged = conditional(ns, tag, counter, op);
          break;
        }
      }
      if (acknowledged) done.push_back(std::move(op));
    }
  }

  // Writes op's files and deletes, or tree when given.
  bool unconditional(fs::NamespaceReadWriter& ns, Op& op, fs::FileTreePtr tree = nullptr) {
    if (!tree) {
      std::map<std::string, std::any> m;
      for (const auto& [path, value] : op.files) {
        if (value) m[path] = *value;
        else m[path] = std::any();
      }
      if (!op.subtree.empty()) m[op.subtree] = std::any();
      tree = fs::BuildFileTree(m);
    }
    fs::TreeResult w = ns.Write(ctx_, tree, op.what);
    if (w.error) {
      Fault(op.what + " failed: " + Failure(w.error));
      return false;
    }
    op.revision = w.revision;
    return true;
  }

  // A write on the revision read: once, or for a counter until it lands.
  bool conditional(fs::NamespaceReadWriter& ns, const std::string& tag, bool counter, Op& op) {
    for (int attempt = 0; attempt < (counter ? kCounterAttempts : 1); attempt++) {
      readValue r = ReadPath(ns, op.path);
      if (r.err) {
        Fault(tag + " reads " + op.path + ": " + r.err.Message());
        return false;
      }
      std::string value = Sprintf("%s.0", tag);
      if (counter) {
        int64_t n = 0;
        if (r.value) n = std::strtoll(r.value->c_str(), nullptr, 10);
        value = std::to_string(n + 1);
      }
      if (onRead(ns, Sprintf("%s %s %s", tag, counter ? "counts" : "writes on condition", op.path), r, op, value)) {
        return true;
      }
      if (!op.refused) return false;
    }
    return false;
  }

  // Writes value at op.path expecting the revision r read there; false for
  // a conflict (op.refused) or a failure.
  bool onRead(fs::NamespaceReadWriter& ns, const std::string& what, const readValue& r, Op& op,
              const std::string& value) {
    op.conditional = true;
    op.refused = false;
    op.what = Sprintf("%s read %s at %d", what, Shown(r.value), r.revision);
    op.read = r.value;
    op.readRevision = r.revision;
    op.files = {{op.path, value}};
    fs::TreeResult w =
        ns.Write(ctx_, fs::BuildFileTree({{op.path, fs::NewFile()->WithContents(value)->WithExpectedRevision(r.expected)}}),
                 op.what);
    if (!w.error) {
      op.revision = w.revision;
      return true;
    }
    if (!fs::ConflictingFiles(w.error)) {
      Fault(op.what + " failed: " + Failure(w.error));
      return false;
    }
    op.refused = true;
    std::lock_guard lock(faultsMu_);
    report_.refused++;
    return false;
  }

  // The files the store lists at revision, with the values of those in load
  // (all with none); the others read as kListed.
  static constexpr const char* kListed = "<listed>";
  Result<Model> ReadAt(int64_t revision, const std::set<std::string>* load) {
    TARQO_ASSIGN_OR_RETURN(auto reader, provider_->OpenReadonly(ctx_, fs::IndexRevisionPointer{revision, std::nullopt}));
    fs::TreeResult r = reader->Read(ctx_, nullptr);
    if (r.error) return r.error;
    if (r.revision != revision) return Errorf("read at revision %d gives revision %d", revision, r.revision);
    std::vector<std::pair<std::string, fs::FilePtr>> files;
    Model out;
    (void)r.tree->Walk([&](const fs::FileTreePtr& n, const fs::Path& path) -> Error {
      if (!n->HasFile() || n->File()->FileType() != fs::FileTypeFile) return Error();
      std::string p = path.String();
      if (load && !load->count(p)) {
        out[p] = kListed;
      } else {
        files.emplace_back(std::move(p), n->File());
      }
      return Error();
    });
    std::vector<fs::FilePtr> loaded;
    for (const auto& [path, f] : files) loaded.push_back(f);
    LoadFiles(ctx_, loaded, 0);
    for (const auto& [path, f] : files) {
      auto text = fs::StringContents(ctx_, f);
      if (!text.ok()) return Errorf("%s: %s", path, text.error().Message());
      out[path] = text->value_or("<empty>");
    }
    return out;
  }

  void check() {
    std::stable_sort(ops_.begin(), ops_.end(), [](const Op& a, const Op& b) {
      if (a.revision != b.revision) return a.revision < b.revision;
      return !a.Deletes() && b.Deletes();  // one that changed nothing saw the state the other made
    });
    fs::TreeResult headRead = handles_.front()->Read(ctx_, fs::FilterOutChildren());
    if (headRead.error) {
      Fault("reading the head: " + headRead.error.Message());
      return;
    }
    const int64_t head = headRead.revision;
    report_.revisions = head + 1;

    // models[r + 1]: the state after every operation acknowledged at r or before.
    std::vector<Model> models;
    std::set<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>> shown;
    size_t next = 0;
    for (int64_t r = -1; r <= head; r++) {
      Model model = models.empty() ? Model() : models.back();
      std::set<std::string> written;
      bool any = false;
      for (; next < ops_.size() && ops_[next].revision == r; next++) {
        const Op& op = ops_[next];
        any = true;
        if (r < 0 && !op.Deletes() && op.junction.empty()) {
          Fault(Sprintf("%s: acknowledged at revision %d", op.what, r));
        }
        if (op.conditional) {
          // What it read is what the acknowledged operations had made then.
          if (op.readRevision < -1 || op.readRevision > r) {
            Fault(Sprintf("%s: acknowledged at revision %d", op.what, r));
          } else if (ValueIn(models[static_cast<size_t>(op.readRevision + 1)], op.path) != op.read) {
            std::string by;
            for (const Op& o : ops_) {
              auto f = o.files.find(op.path);
              if (f != o.files.end() && f->second == op.read) by += Sprintf(" [%s at %d]", o.what, o.revision);
            }
            Fault(Sprintf("%s: the acknowledged operations had made it %s%s", op.what,
                          Shown(ValueIn(models[static_cast<size_t>(op.readRevision + 1)], op.path)), by));
          }
          // Nothing changed it between the read and the write, a delete
          // and a write making it again included.
          if (ValueIn(model, op.path) != op.read) {
            Fault(Sprintf("%s, acknowledged at revision %d where it was %s: an update was lost", op.what, r,
                          Shown(ValueIn(model, op.path))));
          }
        }
        Apply(op, model);
        for (const auto& [path, value] : op.files) {
          if (value) written.insert(path);
        }
      }
      if (r >= 0) {
        if (!any) Fault(Sprintf("revision %d was written by no acknowledged operation", r));
        // Every revision lists what the operations made; values are read
        // where an operation acknowledged them, and all at the end.
        auto got = ReadAt(r, r == head ? nullptr : &written);
        if (!got.ok()) {
          Fault(Sprintf("reading revision %d: %s", r, got.error().Message()));
        } else {
          // A difference is told once, at the first revision that shows it.
          auto differs = [&](const std::string& path, const std::optional<std::string>& read,
                             const std::optional<std::string>& acknowledged) {
            if (!shown.insert({path, read, acknowledged}).second) return;
            Fault(Sprintf("%s reads %s at revision %d (and on, while it stays), acknowledged %s", path, Shown(read), r,
                          Shown(acknowledged)));
          };
          for (const auto& [path, value] : model) {
            std::optional<std::string> read = ValueIn(*got, path);
            if (read != value && read != kListed) differs(path, read, value);
          }
          for (const auto& [path, value] : *got) {
            if (!model.count(path)) differs(path, value, std::nullopt);
          }
        }
      }
      models.push_back(std::move(model));
    }
    for (; next < ops_.size(); next++) {
      Fault(Sprintf("%s: acknowledged at revision %d, beyond the head %d", ops_[next].what, ops_[next].revision, head));
    }
  }

  RandomWrites run_;
  int round_;
  Context ctx_ = WithTenant(Background(), "acme");
  std::shared_ptr<commitlog::mocks::MockRegistry> registry_ = commitlog::mocks::NewMockRegistry();
  std::shared_ptr<fs::NamespaceProvider> provider_ = NewNamespaceProvider(registry_);
  std::vector<std::shared_ptr<fs::NamespaceReadWriter>> handles_;
  std::vector<Op> ops_;
  std::mutex faultsMu_;
  RandomWritesReport report_;
};

}  // namespace

RandomWritesReport RunRandomWrites(const RandomWrites& run) {
  time::SetBackoffScale(0);
  RandomWritesReport all;
  size_t faults = 0;
  for (int round = 0; round < std::max(run.rounds, 1); round++) {
    RandomWritesReport r = driver(run, round).Run();
    all.acknowledged += r.acknowledged;
    all.refused += r.refused;
    all.revisions += r.revisions;
    all.writeMillis += r.writeMillis;
    all.checkMillis += r.checkMillis;
    faults += r.faults.size();
    for (std::string& f : r.faults) {
      if (all.faults.size() < kMaxFaults) all.faults.push_back(std::move(f));
    }
  }
  if (faults > all.faults.size()) all.faults.push_back(Sprintf("... %d faults in all", faults));
  time::SetBackoffScale(1);
  return all;
}

}  // namespace tarqo::namespace2::testing
