// Junctions declared over directories that hold files, alone and beside
// other writers: every acknowledged file reads back with its value.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/namespace2/internal/vostrin/vostrin.h"
#include "storage/namespace2/namespace2.h"
#include "storage/namespace2/testing/held_registry.h"
#include "types/types.h"
#include "utils/sprintf.h"

namespace tarqo::namespace2 {
namespace {

namespace vostrin = internal::vostrin;

const Context kCtx = WithTenant(Background(), "acme");

struct Kind {
  const char* name;
  std::function<fs::FilePtr()> junction;
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds{
      {"plain", [] { return fs::NewDirectory()->WithMetadataKey("junction", "vostrin"); }},
      {"default",
       [] { return fs::NewDirectory()->WithMetadataKey("junction", "vostrin")->WithContents(vostrin::NewConfig(false)); }},
      {"partitioned",
       [] { return fs::NewDirectory()->WithMetadataKey("junction", "vostrin")->WithContents(vostrin::NewConfig(true)); }},
  };
  return kinds;
}

// One write: texts to put, and a directory it declares (kind) or dissolves a
// junction at.
struct Step {
  std::map<std::string, std::string> files;
  std::string declare = {};
  std::string dissolve = {};
  bool plain = false;  // declares without configuration, whatever the kind
  std::string root = {};  // a directory it marks to root a log of its own
};

using Model = std::map<std::string, std::string>;

fs::FileTreePtr Tree(const Step& s, const Kind& kind) {
  std::map<std::string, std::any> m;
  for (const auto& [path, text] : s.files) m[path] = text;
  if (!s.declare.empty()) m[s.declare] = s.plain ? Kinds().front().junction() : kind.junction();
  if (!s.dissolve.empty()) m[s.dissolve] = fs::NewDirectory()->WithMetadataKey("junction", std::any());
  if (!s.root.empty()) m[s.root] = fs::NewDirectory()->WithMetadataKey("commit_log_root", true);
  return fs::BuildFileTree(m);
}

// The values of every file, read through a newly opened handle at revision
// (the head for -1).
Result<Model> ReadBack(fs::NamespaceProvider& provider, int64_t revision) {
  std::shared_ptr<fs::NamespaceReader> reader;
  if (revision < 0) {
    TARQO_ASSIGN_OR_RETURN(auto rw, provider.Open(kCtx));
    reader = rw;
  } else {
    TARQO_ASSIGN_OR_RETURN(reader, provider.OpenReadonly(kCtx, fs::IndexRevisionPointer{revision, std::nullopt}));
  }
  fs::TreeResult r = reader->Read(kCtx, nullptr);
  if (r.error) return r.error;
  Model out;
  Error err = r.tree->Walk([&](const fs::FileTreePtr& n, const fs::Path& path) -> Error {
    if (!n->HasFile() || n->File()->FileType() != fs::FileTypeFile) return Error();
    auto text = fs::StringContents(kCtx, n->File());
    if (!text.ok()) return Errorf("%s: %s", path.String(), text.error().Message());
    out[path.String()] = text->value_or("<empty>");
    return Error();
  });
  if (err) return err;
  return out;
}

void ExpectHolds(fs::NamespaceProvider& provider, int64_t revision, const Model& want) {
  auto got = ReadBack(provider, revision);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, want) << "at revision " << revision;
}

// A junction declared over what earlier writes made, and writes after it:
// after each, every file reads back (at the head and at the write's own
// revision) with the value last acknowledged for it.
TEST(Junctions, DeclaredOverFilesKeepsThem) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"log roots below",
       {{{{"p/x/b", "b0"}}},
        {{{"p/x/b", "b1"}, {"p/x/y/n", "n"}}},
        {{{"p/x/b", "b2"}}},
        {{{"p/a", "a"}}},
        {{}, "p"},
        {{{"p/a", "a2"}}},
        {{{"p/x/b", "b3"}, {"p/x/y/m", "m"}}},
        {{{"p/x/c", "c"}}}}},
      {"only a log root below", {{{{"p/x/b", "b"}}}, {{}, "p"}, {{{"p/x/b", "b2"}}}, {{{"p/c", "c"}}}}},
      {"files of the log above",
       {{{{"q/f", "f"}, {"q/p/b", "b"}, {"q/p/y/d", "d"}}},
        {{}, "q/p"},
        {{{"q/p/b", "b2"}}},
        {{{"q/f", "f2"}, {"q/p/c", "c"}}},
        {{{"q/p/y/d", "d2"}}}}},
      {"written with the declaration", {{{{"p/a", "a"}}}, {{{"p/new", "N"}}, "p"}, {{{"p/a", "a2"}}}, {{{"p/new", "N2"}}}}},
      {"rewritten with the declaration", {{{{"q/a", "a"}}}, {{{"q/a", "a2"}}, "q"}, {{{"q/a", "a3"}, {"q/b", "b"}}}}},
      {"declared and dissolved",
       {{{{"q/f", "f"}, {"q/p/b", "b"}}},
        {{{"q/p/x/c", "c"}}},
        {{}, "q/p"},
        {{{"q/p/b", "b2"}}},
        {{{"q/p/d", "d"}}, "", "q/p"},
        {{{"q/p/b", "b3"}, {"q/p/x/c", "c2"}}}}},
      {"nested junctions", {{{{"p/x/b", "b"}, {"p/a", "a"}}}, {{}, "p/x"}, {{}, "p"}, {{{"p/x/b", "b2"}, {"p/a", "a2"}}}}},
      {"declared again",
       {{{{"p/a", "a"}, {"p/x/b", "b"}}}, {{}, "p"}, {{{"p/c", "c"}}}, {{}, "p"}, {{{"p/a", "a2"}}}}},
      {"declared again without configuration",
       {{{{"p/a", "a"}, {"p/x/b", "b"}}}, {{}, "p"}, {{{"p/c", "c"}}}, {{}, "p", "", true}, {{{"p/x/b", "b2"}}}}},
      {"a marked log root below",
       {{{{"b/f", "f"}}},
        {{{"b/x/q/g", "g"}}, "", "", false, "b/x/q"},
        {{}, "b/x"},
        {{{"b/x/q/g", "g2"}}},
        {{}, "", "b/x"},
        {{{"b/x/q/g", "g3"}, {"b/x/h", "h"}}}}},
      // Marked to root a log of its own once it held files of the log
      // above, which it then does not: carried into the junction, its files
      // stay in that log.
      {"a directory marked too late to root a log below",
       {{{{"p/a", "a"}, {"p/y/f", "f"}}}, {{{"p/y/g", "g"}}, "", "", false, "p/y"}, {{}, "p"}, {{{"p/y/h", "h"}}},
        {{{"p/y/f", "f2"}}}}},
      // The junction's root holds no file: dissolved, it roots no log.
      {"dissolved over log roots alone",
       {{{{"b/x/q/g", "g"}}}, {{{"b/f", "f"}}}, {{}, "b/x"}, {{}, "", "b/x"}, {{{"b/x/h", "h"}}}}},
      {"declared holding nothing, dissolved and declared again",
       {{{{"p/f", "f"}}}, {{}, "p/j"}, {{}, "", "p/j"}, {{}, "p/j"}, {{{"p/j/g", "g"}}}}},
  };
  for (const Kind& kind : Kinds()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
      auto reg = std::make_shared<testing::HeldRegistry>();
      auto provider = NewNamespaceProvider(reg);
      Model model;
      int step = 0;
      for (const Step& s : c.steps) {
        SCOPED_TRACE(::testing::Message() << "write " << step++);
        auto ns = provider->Open(kCtx);
        ASSERT_TRUE(ns.ok());
        fs::TreeResult w = (*ns)->Write(kCtx, Tree(s, kind), "test");
        ASSERT_FALSE(w.error) << w.error.Message();
        for (const auto& [path, text] : s.files) model[path] = text;
        ExpectHolds(*provider, -1, model);
        ExpectHolds(*provider, w.revision, model);
      }
    }
  }
}

// Below a junction of every kind a write expecting the revision read passes
// and one expecting an older revision conflicts, for files inheriting the
// junction's revision and files of log roots below it alike.
TEST(Junctions, ConditionalWritesBelowThem) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    auto provider = NewNamespaceProvider(std::make_shared<testing::HeldRegistry>());
    auto ns = *provider->Open(kCtx);
    ASSERT_FALSE(ns->Write(kCtx, Tree(Step{{{"p/a", "a"}, {"p/x/b", "b"}}}, kind), "").error);
    ASSERT_FALSE(ns->Write(kCtx, Tree(Step{{}, "p"}, kind), "").error);
    auto revision = [&](const char* path) {
      fs::TreeResult r = (*provider->Open(kCtx))->Read(kCtx, nullptr);
      EXPECT_FALSE(r.error) << r.error.Message();
      return r.tree->GetFile(fs::NewPath(path))->ExpectedRevision().value_or("<none>");
    };
    auto write = [&](const char* path, const char* text, const std::string& expected) {
      return ns->Write(kCtx, fs::BuildFileTree({{path, fs::NewFile()->WithContents(text)->WithExpectedRevision(expected)}}),
                       "");
    };
    for (const char* path : {"p/a", "p/x/b"}) {
      SCOPED_TRACE(path);
      const std::string read = revision(path);
      fs::TreeResult w = write(path, "2", read);
      ASSERT_FALSE(w.error) << w.error.Message();
      EXPECT_NE(revision(path), read);
      EXPECT_TRUE(fs::ConflictingFiles(write(path, "3", read).error));
    }
    ExpectHolds(*provider, -1, Model{{"p/a", "2"}, {"p/x/b", "2"}});
  }
}

// Writer X declares (or dissolves) a junction while writer Y writes at,
// below or beside it. The first of them stops before its n-th append, the
// other runs until it stops before its m-th append (or to its end, for m
// 0); then the first ends, then the other. Every acknowledged write reads
// back, at the head and at its own revision.
TEST(Junctions, DeclaredBesideWritersLosesNothing) {
  struct Case {
    const char* name;
    std::vector<Step> seed;
    Step x, y;
  } cases[] = {
      {"new file below", {}, {{}, "p"}, {{{"p/x/b", "Y"}}}},
      {"new deeper file", {}, {{}, "p"}, {{{"p/x/y/n", "Y"}}}},
      {"new file beside a log", {}, {{}, "p"}, {{{"p/z/n", "Y"}}}},
      {"file of a log root below", {{{{"p/x/b", "old"}}}}, {{}, "p"}, {{{"p/x/b", "Y"}}}},
      {"file in the log above", {{{{"q/f", "f"}, {"q/p/b", "old"}}}}, {{}, "q/p"}, {{{"q/p/b", "Y"}}}},
      {"beside, in the log above", {{{{"q/f", "f"}, {"q/p/b", "b"}}}}, {{}, "q/p"}, {{{"q/f", "Y"}}}},
      {"both write below", {{{{"p/a", "a"}}}}, {{{"p/a", "X"}}, "p"}, {{{"p/x/b", "Y"}}}},
      {"dissolved", {{{{"p/a", "a"}}}, {{}, "p"}}, {{}, "", "p"}, {{{"p/x/b", "Y"}}}},
  };
  int staged = 0;
  for (const Kind& kind : Kinds()) {
    for (const Case& c : cases) {
      for (const bool xFirst : {true, false}) {
        for (int n = 1;; n++) {
          bool firstStopped = true;
          for (int m = 0;; m++) {
            SCOPED_TRACE(Sprintf("%s: %s, %s stopped before its append %d, %s before its append %d", kind.name, c.name,
                                 xFirst ? "X" : "Y", n, xFirst ? "Y" : "X", m));
            auto reg = std::make_shared<testing::HeldRegistry>();
            auto provider = NewNamespaceProvider(reg);
            Model model;
            for (const Step& s : c.seed) {
              ASSERT_FALSE((*provider->Open(kCtx))->Write(kCtx, Tree(s, kind), "seed").error);
              for (const auto& [path, text] : s.files) model[path] = text;
            }
            auto writer = [&](const Step& s) {
              return [&provider, &kind, &s](const Context& ctx) {
                return (*provider->Open(kCtx))->Write(ctx, Tree(s, kind), "staged");
              };
            };
            const Step& a = xFirst ? c.x : c.y;
            const Step& b = xFirst ? c.y : c.x;
            fs::TreeResult ra, rb;
            testing::HeldTask first(*reg, kCtx, "first", n, false, [&](const Context& ctx) { ra = writer(a)(ctx); });
            if (!first.Stopped()) {
              firstStopped = false;  // it made fewer appends
              break;
            }
            testing::HeldTask second(*reg, kCtx, "second", m, false, [&](const Context& ctx) { rb = writer(b)(ctx); });
            const bool secondStopped = m == 0 || second.Stopped();
            first.Finish();
            second.Finish();
            if (!secondStopped) break;
            staged++;
            ASSERT_FALSE(ra.error) << ra.error.Message();
            ASSERT_FALSE(rb.error) << rb.error.Message();
            // A declaration over nothing records nothing and gives the
            // revision it read: it changes no value.
            std::map<int64_t, std::vector<const Step*>> byRevision;
            byRevision[ra.revision].push_back(&a);
            byRevision[rb.revision].push_back(&b);
            for (const auto& [revision, steps] : byRevision) {
              for (const Step* s : steps) {
                for (const auto& [path, text] : s->files) model[path] = text;
              }
              if (revision >= 0) ExpectHolds(*provider, revision, model);
            }
            ExpectHolds(*provider, -1, model);
          }
          if (!firstStopped) break;
        }
      }
    }
  }
  EXPECT_GT(staged, 150);
}

}  // namespace
}  // namespace tarqo::namespace2
