/*
 * Runs the backend against a mock registry: configuration values, reads, writes and exports. A
 * typical test fills logs through Fixture::Put, builds an index tree whose directories point at
 * those logs, calls the backend, and checks the resulting tree as well as the snapshots in the
 * registry. The expected revisions follow from the order of the Put calls, because each log counts
 * its own sequence from 0. Adding or moving a Put therefore shifts the numbers that later checks
 * rely on.
 */
#include "storage/namespace2/internal/vostrin/vostrin.h"

#include <gtest/gtest.h>

#include "json/collections.h"
#include "storage/commitlog/mocks/mock_registry.h"
#include "utils/sprintf.h"

namespace tarqo::namespace2::internal::vostrin {
namespace {

namespace cl = ::tarqo::commitlog;
using fs::FilePtr;
using fs::FileTreePtr;

const Context kCtx;

// Gives each outcome a text of its own. "<no contents>" means the file has no contents object, as
// for a deleted file; "<nothing>" means it has one whose Retrieve succeeded with an empty value.
std::string Value(const FileTreePtr& t, const char* path) {
  FilePtr f = t->GetFile(fs::NewPath(path));
  if (!f) return "<missing>";
  if (!f->Contents()) return "<no contents>";
  auto v = f->Contents()->Retrieve(kCtx);
  if (!v.ok()) return "<error " + v.error().Message() + ">";
  if (!v->has_value()) return "<nothing>";
  if (const auto* b = std::any_cast<fs::Bytes>(&*v)) return std::string(b->begin(), b->end());
  if (const auto* j = std::any_cast<json::Json>(&*v)) return j->String();
  return "<other>";
}

TEST(Config, FormsAndComparison) {
  auto none = NewConfig(false), part = NewConfig(true);
  EXPECT_EQ(AsConfig(part)->String(), "vostrin={IndexPartition: true}");
  AsConfig(part)->seq = 5;
  EXPECT_TRUE((*AsConfig(part)->ToJson()).IsNull()) << "no log yet: null whatever seq";
  AsConfig(part)->commitLog = "L";
  EXPECT_EQ((*AsConfig(part)->ToJson()).String(), R"({"log":"L","seq":5})");

  auto b = NewBackend(cl::mocks::NewMockRegistry());
  // An absent configuration counts as one without a partition, hence 0 against none and -1 against
  // part. The string is no junction configuration, so it gives -1 even against none.
  struct Case {
    std::any a, b;
    int want;
  } cases[] = {{std::any(), none, 0}, {std::any(), part, -1}, {part, part, 0}, {std::any(std::string("x")), none, -1}};
  for (const Case& c : cases) EXPECT_EQ(b->CompareConfigs(c.a, c.b), c.want);
  // An Error converts to true when it is set, so EXPECT_FALSE here means the configuration was
  // accepted.
  EXPECT_FALSE(b->ValidateConfig(std::any()));
  EXPECT_FALSE(b->ValidateConfig(part));
  EXPECT_EQ(b->ValidateConfig(std::any(std::string("x"))).Message(), "invalid vostrin config type string");

  auto read = *b->UnmarshalConfig(kCtx, json::NewObject({{"log", json::String("L")}, {"seq", json::Float(3)}}));
  // The stored form has no partition flag; it follows from the log name being there.
  EXPECT_TRUE(AsConfig(read)->IndexPartition);
  EXPECT_EQ(AsConfig(read)->seq, 3);
  EXPECT_FALSE(AsConfig(*b->UnmarshalConfig(kCtx, json::Null()))->IndexPartition);
  // The seq is a JSON string, so it is refused for its type before its text is parsed.
  EXPECT_TRUE(b->UnmarshalConfig(kCtx, json::NewObject({{"seq", json::String("x")}})).error());
}

struct Fixture {
  // Must stay ahead of backend, whose initializer uses it. Sharing the registry lets tests look at
  // the logs behind the backend's back.
  std::shared_ptr<cl::mocks::MockRegistry> reg = cl::mocks::NewMockRegistry();
  std::shared_ptr<icl::StorageBackend> backend = NewBackend(reg);

  // Adds one snapshot to log, in the tenant "t" that the tests pass to the backend. Keys take the
  // form log:path, so resource sub/b of L is written as L:sub/b.
  void Put(const std::string& log, const std::map<std::string, std::any>& resources) {
    std::map<std::string, std::any> data;
    for (const auto& [k, v] : resources) data[log + ":" + k] = v;
    reg->Populate(kCtx, "t", data);
  }
};

// The revision is set as both current and expected. readTree passes the current one down to the
// files below.
FilePtr LogRoot(const std::string& log, std::optional<std::string> revision) {
  return fs::SetFileRevision(fs::NewDirectory()->WithMetadataKey("vostrin_log", log), revision, revision);
}

// Log L gets snapshots 0 and 1 before the read and 2 after it, so each check shows which revision
// a file was resolved to.
TEST(Read, ContentsFromTheLogRoots) {
  Fixture f;
  f.Put("L", {{"a", std::string("a0")}, {"sub/b", json::Json(json::NewObject({{"x", json::Float(1)}}))}});
  f.Put("L", {{"a", std::string("a1")}, {"sub/b", json::Json(json::NewObject({{"x", json::Float(1)}}))}});
  FileTreePtr t = fs::BuildFileTree({{"d", LogRoot("L", "1")},
                                     {"d/a", fs::NewFile()},
                                     {"e", LogRoot("L", "1")},
                                     {"e/a", fs::NewFile()->WithExpectedRevision("0")},
                                     {"d/sub", fs::NewDirectory()},
                                     {"d/sub/b", fs::NewFile()},
                                     {"d/nope", fs::NewFile()},
                                     {"gone", fs::NewDirectory()->WithMetadataKey("vostrin_deleted", true)},
                                     {"gone/x", fs::NewFile()},
                                     {"orphan/x", fs::NewFile()}});
  ASSERT_FALSE(f.backend->Read(kCtx, "t", t));
  // d/a has no revision of its own and takes "1" from d, so it is looked up as a in snapshot 1.
  EXPECT_EQ(Value(t, "d/a"), "a1");
  // A file's own expected revision picks its snapshot.
  f.Put("L", {{"a", std::string("a2")}});
  // e passes down "1", but the file expects "0". This is its first Retrieve, after the log has
  // moved to 2, and it still loads snapshot 0.
  EXPECT_EQ(Value(t, "e/a"), "a0");
  EXPECT_EQ(Value(t, "d/a"), "a1") << "read at the inherited revision, not the head";
  EXPECT_EQ(Value(t, "d/sub/b"), R"({"x":1})");
  // The snapshot was found but has no resource nope, which is an empty value and no error.
  EXPECT_EQ(Value(t, "d/nope"), "<nothing>");
  EXPECT_EQ(Value(t, "gone"), "<no contents>");
  EXPECT_EQ(Value(t, "gone/x"), "<no contents>") << "children of a deleted directory are not visited";
  EXPECT_EQ(Value(t, "orphan/x"), "<nothing>") << "no log root above it";

  // A collections file: its whole snapshot, and the revision it has.
  FileTreePtr c = fs::BuildFileTree({{"c", fs::NewCollections()->WithMetadataKey("vostrin_log", std::string("L"))},
                                     {"e", fs::NewCollections()->WithMetadataKey("vostrin_log", std::string("empty"))}});
  ASSERT_FALSE(f.backend->Read(kCtx, "t", c));
  // No revision is given, so the latest snapshot is used; after three Put calls its sequence is 2.
  EXPECT_EQ(*c->GetFile(fs::NewPath("c"))->CurrentRevision(kCtx).value(), "2");
  // Nothing was put into this log, and its revision is the empty text.
  EXPECT_EQ(*c->GetFile(fs::NewPath("e"))->CurrentRevision(kCtx).value(), "");
  auto snap = std::any_cast<cl::CollectionsPtr>(*c->GetFile(fs::NewPath("c"))->Contents()->Retrieve(kCtx));
  // The contents are the whole snapshot of L, so a is looked up by its path in the log and has the
  // value of the third Put.
  EXPECT_EQ(snap->Resource("a")->Blob().Value(), "a2");
}

// A directory opens a log when it directly holds a file and no log is above it, or when
// commit_log_root asks for one.
TEST(Write, NewDirectoriesOpenLogs) {
  Fixture f;
  auto r = f.backend->Write(kCtx, "t",
                            fs::BuildFileTree({{"p/a", std::string("A")}, {"q/r/s", fs::NewDirectory()},
                                               {"root", fs::NewDirectory()->WithMetadataKey("commit_log_root", true)},
                                               {"root/d/x", std::string("X")}}),
                            nullptr, -1, "");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  FileTreePtr t = *r;
  auto logOf = [&](const char* p) { return t->GetFile(fs::NewPath(p))->Metadata().GetString("vostrin_log"); };
  ASSERT_TRUE(logOf("p"));
  // q and q/r hold only directories, so neither needs a log.
  EXPECT_FALSE(logOf("q"));
  EXPECT_FALSE(logOf("q/r"));
  ASSERT_TRUE(logOf("root"));
  EXPECT_FALSE(logOf("root/d")) << "inside the log of root";
  EXPECT_EQ(*t->GetFile(fs::NewPath("p"))->CurrentRevision(kCtx).value(), "0");
  // One log for p and one for root; x went into the log of root.
  EXPECT_EQ(f.reg->Logs("t").size(), 2u);
  auto tx = *f.reg->Begin("t", cl::HeadRevision());
  // The resource name is relative to the log root, so root/d/x is stored as d/x.
  EXPECT_EQ(tx->Snapshot(kCtx, *logOf("root"), Time())->data->Resource("d/x")->Blob().Value(), "X");
}

TEST(Write, ChecksAgainstTheIndex) {
  Fixture f;
  f.Put("L", {{"a", std::string("A")}, {"b", std::string("B")}});
  FileTreePtr index = fs::BuildFileTree({{"d", LogRoot("L", "0")}, {"d/a", fs::NewFile()}, {"d/b", fs::NewFile()}});
  // "" where the index has the file: a conflict, nothing appended.
  auto r = f.backend->Write(kCtx, "t", fs::BuildFileTree({{"d/a", fs::NewFile()->WithContents("x")->WithExpectedRevision("")},
                                                          {"e/n", std::string("n")}}),
                            index, 0, "");
  // The index file d/a has no revision of its own and takes "0" from d, which does not match the
  // expected "". The conflict tree reports that current revision.
  FileTreePtr conflict = fs::ConflictingFiles(r.error());
  ASSERT_TRUE(conflict);
  EXPECT_EQ(*conflict->GetFile(fs::NewPath("d/a"))->CurrentRevision(kCtx).value(), "0");
  // A conflict ends the write before any log task runs, so e/n is not appended either, although
  // nothing was wrong with it.
  EXPECT_EQ(f.reg->Revision().revisionNum, 1);

  // Contents of another kind.
  r = f.backend->Write(kCtx, "t", fs::BuildFileTree({{"d/a", fs::NewFile()->WithContents(std::any(42))}}), index, 0, "");
  // An int is neither bytes, text nor JSON. Planning refuses it, so again nothing reaches the log.
  EXPECT_EQ(r.error().Message(), "invalid contents path for d/a");

  // A delete: the resource goes, the file comes back marked deleted.
  r = f.backend->Write(kCtx, "t", fs::BuildFileTree({{"d/a", fs::DeleteFile()}}), index, 0, "");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  FilePtr a = (*r)->GetFile(fs::NewPath("d/a"));
  EXPECT_EQ(a->FileType(), fs::FileTypeDelete);
  EXPECT_EQ(a->Metadata().GetBool("vostrin_deleted"), true);
  // Removing a resource is an append like any other, which moves L from 0 to 1.
  EXPECT_EQ(*(*r)->GetFile(fs::NewPath("d"))->CurrentRevision(kCtx).value(), "1");
  auto tx = *f.reg->Begin("t", cl::HeadRevision());
  auto snap = tx->Snapshot(kCtx, "L", Time())->data;
  EXPECT_FALSE(snap->Resource("a"));
  EXPECT_TRUE(snap->Resource("b"));
}

// replace_contents is planned as a write of nothing at the log root, ahead of the writes below it.
// It removes every resource that no other write names, so a survives while b and s/c go.
TEST(Write, ReplaceContentsAndUnchangedStamps) {
  Fixture f;
  f.Put("L", {{"a", std::string("A")}, {"b", std::string("B")}, {"s/c", std::string("C")}});
  FileTreePtr index = fs::BuildFileTree({{"d", LogRoot("L", "0")},
                                         {"d/a", fs::NewFile()->WithMetadataKey("last_modified_by", std::string("alice"))},
                                         {"d/b", fs::NewFile()},
                                         {"d/s/c", fs::NewFile()}});
  auto r = f.backend->Write(kCtx, "t",
                            fs::BuildFileTree({{"d", fs::NewDirectory()->WithMetadataKey("replace_contents", true)},
                                               {"d/a", fs::NewFile()->WithContents("A")->WithMetadataKey(
                                                           "last_modified_by", std::string("bob"))}}),
                            index, 0, "");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto snap = (*(*f.reg->Begin("t", cl::HeadRevision()))->Snapshot(kCtx, "L", Time())).data;
  EXPECT_TRUE(snap->Resource("a"));
  EXPECT_FALSE(snap->Resource("b"));
  EXPECT_FALSE(snap->Resource("s/c"));
  // a kept its bytes: it keeps the stamp of its last real change.
  EXPECT_EQ((*r)->GetFile(fs::NewPath("d/a"))->Metadata().GetString("last_modified_by"), "alice");
}

// The configuration asks for a partition but names no log, and there is no older one in an index
// to take it from, so the write opens a log.
TEST(Write, PartitionGetsALog) {
  Fixture f;
  auto r = f.backend->Write(kCtx, "t",
                            fs::BuildFileTree({{"", fs::NewDirectory()->WithMetadataKey("junction", "vostrin")->WithContents(NewConfig(true))},
                                               {"x/a", std::string("A")}}),
                            nullptr, 4, "");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto cfg = AsConfig(*(*r)->File()->Contents()->Retrieve(kCtx));
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->commitLog.empty());
  // The partition's log is opened but nothing is written to it yet, hence the position before
  // sequence 0.
  EXPECT_EQ(cfg->seq, -1);
}

TEST(PrepareExport, ToAnotherStoreAndWithin) {
  Fixture f;
  f.Put("L", {{"a", std::string("A")}});
  f.Put("X", {{"b", std::string("B")}});
  FileTreePtr old = fs::BuildFileTree({{"d", LogRoot("L", "0")},
                                       {"d/a", fs::NewFile()->WithExpectedRevision("0")},
                                       {"d/x", LogRoot("X", "0")},
                                       {"d/x/b", fs::NewFile()->WithExpectedRevision("0")}});
  // Within vostrin the files stay in their logs, and log roots at their revisions.
  auto same = *f.backend->PrepareExport(kCtx, "t", old, fs::NewPath("d"), fs::NewDirectory());
  EXPECT_EQ(same->File()->Metadata().GetString("vostrin_log"), "L");
  EXPECT_EQ(same->Child("a")->File()->ExpectedRevision(), "");
  // d roots L itself, so a stays in that log and needs no contents attached.
  EXPECT_FALSE(same->Child("a")->File()->Contents());
  // A direct child of the exported directory expects "", meaning it must not exist yet at the
  // target, even when it is a log root.
  EXPECT_EQ(same->Child("x")->File()->ExpectedRevision(), "");
  EXPECT_EQ(same->Child("x")->File()->CurrentRevision(kCtx).value(), "0");
  // To another store: contents attached, created anew there.
  auto other = *f.backend->PrepareExport(kCtx, "t", old, fs::NewPath("d"),
                                         fs::NewDirectory()->WithMetadataKey("junction", "elsewhere"));
  EXPECT_FALSE(other->File()->Metadata().GetString("vostrin_log"));
  // Both files were bound to their logs before the log names were stripped from the metadata, so a
  // is still read from L and x/b from X.
  EXPECT_EQ(Value(other, "a"), "A");
  EXPECT_EQ(Value(other, "x/b"), "B");
  EXPECT_FALSE(other->Child("a")->File()->CurrentRevision(kCtx).value());
  EXPECT_FALSE(other->Child("x")->File()->CurrentRevision(kCtx).value());
  // A path that is not in the tree gives a null tree, not an error.
  EXPECT_FALSE(*f.backend->PrepareExport(kCtx, "t", old, fs::NewPath("missing"), fs::NewDirectory()));
}

// Files whose log root lies above the exported directory carry their
// contents, to be written into a new log of the new piece.
TEST(PrepareExport, FilesOfTheLogAbove) {
  Fixture f;
  f.Put("Q", {{"f", std::string("F")}, {"p/b", std::string("B")}, {"p/y/c", std::string("C")}});
  f.Put("Y", {{"d", std::string("D")}});
  FileTreePtr old = fs::BuildFileTree({{"q", LogRoot("Q", "0")},
                                       {"q/f", fs::NewFile()->WithExpectedRevision("0")},
                                       {"q/p", fs::NewDirectory()->WithExpectedRevision("0")},
                                       {"q/p/b", fs::NewFile()->WithExpectedRevision("0")},
                                       {"q/p/y/c", fs::NewFile()->WithExpectedRevision("0")},
                                       {"q/p/z", LogRoot("Y", "0")},
                                       {"q/p/z/d", fs::NewFile()->WithExpectedRevision("0")}});
  // The log root q lies outside the exported directory, so b and y/c are read through the whole
  // old tree, as p/b and p/y/c of Q.
  auto p = *f.backend->PrepareExport(kCtx, "t", old, fs::NewPath("q/p"), fs::NewDirectory());
  EXPECT_FALSE(p->File()->Metadata().GetString("vostrin_log")) << "it roots no log yet";
  EXPECT_EQ(Value(p, "b"), "B");
  EXPECT_EQ(Value(p, "y/c"), "C");
  EXPECT_EQ(p->Child("b")->File()->ExpectedRevision(), "");
  EXPECT_EQ(Value(p, "z/d"), "<no contents>") << "in a log root below: its log stays";
}

}  // namespace
}  // namespace tarqo::namespace2::internal::vostrin
