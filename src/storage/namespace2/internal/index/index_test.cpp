#include "storage/namespace2/internal/index/index.h"

#include <gtest/gtest.h>

#include "json/collections.h"
#include "json/decode.h"
#include "storage/commitlog/mocks/mock_registry.h"

namespace tarqo::namespace2::internal::index {
namespace {

namespace cl = ::tarqo::commitlog;
using fs::FilePtr;
using fs::FileTreePtr;

// A junction configuration kept as plain JSON by a backend that accepts it.
class plainConfig : public icl::JunctionConfig {
 public:
  explicit plainConfig(json::Json j) : j_(std::move(j)) {}
  Result<json::Json> ToJson() const override { return j_; }
  std::string TypeName() const override { return "*test.plainConfig"; }
  json::Json j_;
};

class plainBackend : public icl::StorageBackend {
 public:
  int CompareConfigs(const std::any&, const std::any&) const override { return 0; }
  Result<FileTreePtr> PrepareExport(const Context&, const std::string&, const FileTreePtr&, const fs::Path&,
                                    const FilePtr&) override {
    return FileTreePtr();
  }
  Error Read(const Context&, const std::string&, const FileTreePtr&) override { return Error(); }
  Result<std::any> UnmarshalConfig(const Context&, const json::Json& stored) override {
    return std::any(std::shared_ptr<icl::JunctionConfig>(std::make_shared<plainConfig>(stored)));
  }
  Error ValidateConfig(const std::any&) const override { return Error(); }
  Result<FileTreePtr> Write(const Context&, const std::string&, const FileTreePtr&, const FileTreePtr&, int64_t,
                            const std::string&) override {
    return FileTreePtr();
  }
};

std::any PlainConfig(const char* text) {
  return std::any(std::shared_ptr<icl::JunctionConfig>(std::make_shared<plainConfig>(*json::DecodeText(text))));
}

struct Fixture {
  std::shared_ptr<cl::mocks::MockRegistry> reg = cl::mocks::NewMockRegistry();
  std::shared_ptr<FileIndex> index = NewFileIndex(
      icl::NewCommitLog(reg, "t", "sys/catalog", fs::IndexRevisionPointer{}, std::string(icl::kIndexResource)),
      icl::Backends{{"plain", std::make_shared<plainBackend>()}}, nullptr);

  fs::TreeResult Write(const std::map<std::string, std::any>& m) {
    return index->Write(Background(), fs::BuildFileTree(m), std::nullopt, std::nullopt, nullptr, nullptr);
  }
  std::string Doc() {
    auto tx = *reg->Begin("t", cl::HeadRevision());
    auto snap = *tx->Snapshot(Background(), "sys/catalog", Time());
    if (snap.seq < 0) return "null";
    return snap.data->Resource("index.v1")->JSON().String();
  }
  int64_t Appends() { return reg->Revision().revisionNum; }
};

// A file the content backend wrote: its own revision, and the expected one to check.
FilePtr Stored(const std::string& revision, std::optional<std::string> expected = std::nullopt) {
  return fs::SetFileRevision(fs::NewFile(), revision, std::move(expected));
}

// A directory rooting log at revision, as a content backend records it.
FilePtr LogRoot(const std::string& log, const std::string& revision = "0") {
  return fs::SetFileRevision(fs::NewDirectory()->WithMetadataKey(std::string(kLogRootKey), log), revision, std::nullopt);
}

std::optional<std::string> Cur(const FileTreePtr& t, const char* path) {
  return *t->GetFile(fs::NewPath(path))->CurrentRevision(Background());
}

TEST(FileIndex, EmptyLogAndFirstWrites) {
  Fixture f;
  fs::TreeResult r = f.index->Read(Background(), nullptr, std::nullopt);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.revision, -1);
  EXPECT_EQ(Cur(r.tree, ""), "");
  EXPECT_EQ(r.tree->File()->ExpectedRevision(), "");

  // "*" asks for an existing file: the conflict names the empty revision.
  r = f.Write({{"a", fs::NewFile()->WithExpectedRevision("*")}});
  FileTreePtr conflict = fs::ConflictingFiles(r.error);
  ASSERT_TRUE(conflict) << r.error.Message();
  EXPECT_EQ(conflict->GetFile(fs::NewPath("a"))->ExpectedRevision(), "");
  EXPECT_EQ(f.Appends(), 0);

  r = f.Write({{"a", Stored("3", "")}, {"d/b", Stored("4")}});
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.revision, 0);
  EXPECT_EQ(f.Doc(), R"({"trees":{"a":{"file":{"revision":"3","type":1}},"d":{"trees":{"b":{"file":{"revision":"4","type":1}}}}}})");
  // The files' revisions came from the write's own index revision where they had none.
  EXPECT_EQ(r.tree->GetFile(fs::NewPath("d"))->ExpectedRevision(), "0");
  EXPECT_EQ(r.tree->GetFile(fs::NewPath("a"))->ExpectedRevision(), "3");

  r = f.index->Read(Background(), nullptr, std::nullopt);
  EXPECT_EQ(r.revision, 0);
  EXPECT_EQ(Cur(r.tree, ""), "0");
  EXPECT_EQ(Cur(r.tree, "a"), "3");
  EXPECT_EQ(Cur(r.tree, "d"), std::nullopt);
  EXPECT_EQ(r.tree->GetFile(fs::NewPath("d"))->ExpectedRevision(), "0");

  // Unchanged content: nothing appended, the sequence read.
  r = f.Write({{"a", Stored("3", "3")}});
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.revision, 0);
  EXPECT_EQ(f.Appends(), 1);
  // "" where the file exists, and "*" over it.
  EXPECT_TRUE(fs::ConflictingFiles(f.Write({{"a", Stored("5", "")}}).error));
  EXPECT_FALSE(f.Write({{"a", Stored("5", "*")}}).error);
}

TEST(FileIndex, ConflictsOfEveryChildAndNothingAppended) {
  Fixture f;
  ASSERT_FALSE(f.Write({{"x/a", Stored("1")}, {"x/b", Stored("2")}}).error);
  const std::string before = f.Doc();
  fs::TreeResult r = f.Write({{"x/a", Stored("9", "7")}, {"x/b", Stored("9", "8")}, {"x/c", Stored("9")}});
  FileTreePtr conflict = fs::ConflictingFiles(r.error);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(r.revision, 0) << "the sequence read";
  EXPECT_EQ(conflict->GetFile(fs::NewPath("x/a"))->ExpectedRevision(), "1");
  EXPECT_EQ(conflict->GetFile(fs::NewPath("x/b"))->ExpectedRevision(), "2");
  EXPECT_FALSE(conflict->GetFile(fs::NewPath("x/c")));
  EXPECT_EQ(f.Doc(), before);
}

TEST(FileIndex, CollectionsAcceptAnyExistingRevision) {
  Fixture f;
  ASSERT_FALSE(f.Write({{"c", fs::NewCollections()}}).error);
  EXPECT_FALSE(f.Write({{"c", fs::NewCollections()->WithExpectedRevision("zz")}}).error);
  EXPECT_TRUE(fs::ConflictingFiles(f.Write({{"c", fs::NewCollections()->WithExpectedRevision("")}}).error));
  EXPECT_EQ(f.index->Read(Background(), nullptr, std::nullopt).tree->GetFile(fs::NewPath("c"))->ExpectedRevision(),
            std::nullopt);
}

// Deletes remove entries, and directories left without children; nothing
// remembers what went. An emptied namespace keeps its root's record (the log
// it roots, its tag) and the tenant's counter of tags.
TEST(FileIndex, DeletesAndEmptyDirectories) {
  Fixture f;
  ASSERT_FALSE(f.Write({{"d/a", Stored("1")}, {"d/b", Stored("1")}, {"e", Stored("1")}}).error);
  ASSERT_FALSE(f.Write({{"d/a", fs::DeleteFile()}}).error);
  EXPECT_EQ(f.Doc(), R"({"trees":{"d":{"trees":{"b":{"file":{"revision":"1","type":1}}}},"e":{"file":{"revision":"1","type":1}}}})");
  ASSERT_FALSE(f.Write({{"d/b", fs::DeleteFile()}}).error);
  EXPECT_EQ(f.Doc(), R"({"trees":{"e":{"file":{"revision":"1","type":1}}}})");
  // A directory with metadata but no children records nothing.
  const int64_t n = f.Appends();
  ASSERT_FALSE(f.Write({{"empty", fs::NewDirectory()->WithMetadataKey("k", std::string("v"))}}).error);
  EXPECT_EQ(f.Appends(), n);
  ASSERT_FALSE(f.Write({{"e", fs::DeleteFile()}}).error);
  EXPECT_EQ(f.Doc(), "{}");
  EXPECT_EQ(Cur(f.index->Read(Background(), nullptr, std::nullopt).tree, ""), "3") << "an empty namespace";
  // Made (again or not, the index cannot tell): tags of their own, the
  // counter starting at the write's index sequence.
  ASSERT_FALSE(f.Write({{"d/c", Stored("1")}}).error);
  EXPECT_EQ(f.Doc(), R"({"tags":{"first":4,"next":6},"trees":{"d":{"file":{"meta":{"vostrin_tag":"4"}},)"
                     R"("trees":{"c":{"file":{"meta":{"vostrin_tag":"5"},"revision":"1.5","type":1}}}}}})");
  // Deleting the root clears everything but the root's record and the counter.
  ASSERT_FALSE(f.Write({{"z", Stored("1")}}).error);
  ASSERT_FALSE(f.index->Write(Background(), fs::SingleFileTree(fs::DeleteFile()), std::nullopt, std::nullopt, nullptr, nullptr).error);
  EXPECT_EQ(f.Doc(), R"({"tags":{"first":4,"next":7}})");
  // The root's own log stays when the namespace empties.
  ASSERT_FALSE(f.Write({{"", LogRoot("R")}, {"f", Stored("1")}}).error);
  ASSERT_FALSE(f.Write({{"f", fs::DeleteFile()}}).error);
  EXPECT_EQ(f.Doc(), R"({"file":{"meta":{"vostrin_log":"R","vostrin_tag":"7"},"revision":"0.7"},"tags":{"first":4,"next":9}})");
}

// A delete below a junction removes the entry as below a plain directory;
// the junction, which holds its configuration, stays without children.
TEST(FileIndex, JunctionDeletesEntriesBelowIt) {
  Fixture f;
  auto junction = fs::NewDirectory()->WithMetadataKey("junction", "plain")->WithContents(PlainConfig(R"({"k":1})"));
  ASSERT_FALSE(f.Write({{"j", junction}, {"j/a", Stored("1")}, {"p/a", Stored("1")}, {"p/b", Stored("1")}}).error);
  ASSERT_FALSE(f.Write({{"j/a", fs::DeleteFile()}, {"p/a", fs::DeleteFile()}}).error);
  EXPECT_EQ(f.Doc(),
            R"({"trees":{"j":{"file":{"contents":{"k":1},"meta":{"junction":"plain"}}},)"
            R"("p":{"trees":{"b":{"file":{"revision":"1","type":1}}}}}})");
  EXPECT_FALSE(f.index->Read(Background(), nullptr, std::nullopt).tree->GetFile(fs::NewPath("j/a")));
  auto r = f.index->Read(Background(), nullptr, std::nullopt);
  auto config = *r.tree->GetFile(fs::NewPath("j"))->Contents()->Retrieve(Background());
  EXPECT_EQ((*icl::ConfigToJson(config)).String(), R"({"k":1})");
  // Without a backend for its type the contents cannot be read.
  EXPECT_EQ(f.Write({{"q", fs::NewDirectory()->WithMetadataKey("junction", "none")->WithContents(PlainConfig("1"))},
                     {"q/a", Stored("1")}})
                .error.Message(),
            "unknown junction type none");
}

// A dissolved junction holding nothing leaves no node, though the change
// still carries its configuration (and the index gave it a tag); an empty
// node that a document already holds counts as absent, so declaring a
// junction there passes.
TEST(FileIndex, DissolvedJunctionLeavesNoEmptyNode) {
  const auto junction = [] {
    return fs::NewDirectory()->WithMetadataKey("junction", "plain")->WithContents(PlainConfig("1"));
  };
  Fixture f;
  ASSERT_FALSE(f.Write({{"a/f", Stored("1")}, {"a/j", junction()}}).error);
  auto dissolved =
      fs::NewDirectory()->WithMetadataKey("junction", std::any())->WithContents(PlainConfig("1"));
  ASSERT_FALSE(f.Write({{"a/j", dissolved}}).error);
  EXPECT_EQ(f.Doc(), R"({"tags":{"first":1,"next":2},"trees":{"a":{"trees":{"f":{"file":{"revision":"1","type":1}}}}}})");

  Fixture g;
  auto w = json::NewCollections();
  w->WriteJSON("index.v1",
               *json::DecodeText(R"({"trees":{"a":{"trees":{"f":{"file":{"type":1}},"j":{}}}}})"));
  g.reg->Append(Background(), "t", "sys/catalog", -1, std::nullopt, w->Prepare(Time()), Time(), {});
  fs::TreeResult read = g.index->Read(Background(), nullptr, std::nullopt);
  ASSERT_FALSE(read.error) << read.error.Message();
  FileTreePtr change = fs::BuildFileTree({{"a/j", junction()}});
  std::shared_ptr<const LogRoots> roots = ReadLogRoots(change, read.tree);
  fs::TreeResult declared = g.index->Write(Background(), change, std::nullopt, std::nullopt, roots.get(), nullptr);
  EXPECT_FALSE(declared.error) << declared.error.Message();
}

TEST(FileIndex, HistoryTracking) {
  Fixture f;
  auto tracked = [](const char* rev) { return fs::SetFileRevision(fs::NewFile()->WithMetadataKey("track_history", true), rev, std::nullopt); };
  ASSERT_FALSE(f.Write({{"a", tracked("1")}}).error);  // index sequence 0
  ASSERT_FALSE(f.Write({{"b", Stored("1")}}).error);   // 1
  ASSERT_FALSE(f.Write({{"a", tracked("2")}}).error);  // 2
  EXPECT_NE(f.Doc().find(R"("a":{"file":{"h5y":{"c":2,"p":0},"revision":"2","type":1}})"), std::string::npos) << f.Doc();
  // The same revision keeps the history, also without asking for it.
  ASSERT_FALSE(f.Write({{"a", Stored("2")}}).error);
  EXPECT_NE(f.Doc().find(R"("h5y":{"c":2,"p":0})"), std::string::npos);
  auto h = f.index->Read(Background(), nullptr, std::nullopt).tree->GetFile(fs::NewPath("a"))->History();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->LastChangeIndexRevision(), 2);
  EXPECT_EQ(h->PreviousChangeIndexRevision(), 0);
  ASSERT_FALSE(f.Write({{"a", fs::SetFileRevision(fs::NewFile()->WithMetadataKey("track_history", false), "2", std::nullopt)}}).error);
  EXPECT_EQ(f.Doc().find("h5y"), std::string::npos);
  ASSERT_FALSE(f.Write({{"a", tracked("3")}}).error);
  ASSERT_FALSE(f.Write({{"a", fs::NewCollections()}}).error);
  EXPECT_EQ(f.Doc().find("h5y"), std::string::npos);
}

TEST(FileIndex, ReplaceContents) {
  Fixture f;
  ASSERT_FALSE(f.Write({{"d/a", Stored("1")}, {"d/b", Stored("1")}, {"d/s/x", Stored("1")}, {"d/s/y", Stored("1")}}).error);
  ASSERT_FALSE(f.Write({{"d", fs::NewDirectory()->WithMetadataKey("replace_contents", true)},
                        {"d/a", Stored("2")},
                        {"d/s/y", Stored("2")}})
                   .error);
  EXPECT_EQ(f.Doc(),
            R"({"trees":{"d":{"trees":{"a":{"file":{"revision":"2","type":1}},)"
            R"("s":{"trees":{"y":{"file":{"revision":"2","type":1}}}}}}}})");
}

// Records the paths asked, in order.
class recorder : public fs::TreeFilter {
 public:
  explicit recorder(std::vector<std::string>* seen, std::vector<std::string>* finalized)
      : seen_(seen), finalized_(finalized) {}
  Result<Decision> Filter(const fs::Path& path, const fs::FileAccessor&) const override {
    seen_->push_back(path.String());
    return Decision{true, shared_from_this_()};
  }
  fs::Filtered Finalize(const fs::Path& path, FileTreePtr node, Error err) const override {
    finalized_->push_back(path.String());
    return fs::Filtered{std::move(node), std::move(err)};
  }
  std::shared_ptr<const recorder> shared_from_this_() const { return std::make_shared<recorder>(seen_, finalized_); }

 private:
  std::vector<std::string>* seen_;
  std::vector<std::string>* finalized_;
};

TEST(FileIndex, FilteredReadVisitsLeavesFirst) {
  Fixture f;
  ASSERT_FALSE(f.Write({{"a/x", Stored("1")}, {"b", Stored("1")}, {"c/y", Stored("1")}, {"d", Stored("1")}}).error);
  std::vector<std::string> seen, finalized;
  auto r = f.index->Read(Background(), std::make_shared<recorder>(&seen, &finalized), std::nullopt);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "d", "a", "a/x", "c", "c/y"}));
  EXPECT_EQ(finalized.back(), "") << "the root goes only to Finalize";
  auto only = f.index->Read(Background(), fs::FilterToPaths({fs::NewPath("c")}), std::nullopt);
  EXPECT_TRUE(only.tree->GetFile(fs::NewPath("c/y")));
  EXPECT_FALSE(only.tree->GetFile(fs::NewPath("a")));
}

// The update of a write checks the log roots on its paths against what the
// write read: a node that became a log root, changed log or stopped being
// one since is a conflict, and so is a node that came or went where the
// write roots a new log, or changed type. A node removed or made again
// since, rooting no log, is none: what the write makes there gets its tags
// at the update. Below a junction the write declares, the index lists the
// old files anew: any change there since, or of the log above whose files it
// carries over, is a conflict.
TEST(FileIndex, LogRootsOnTheWritesPaths) {
  using Writes = std::vector<std::map<std::string, std::any>>;
  const auto file = [] { return fs::NewFile(); };
  const auto junction = [] { return fs::NewDirectory()->WithMetadataKey("junction", "plain")->WithContents(PlainConfig("1")); };
  struct Case {
    const char* name;
    Writes read, meanwhile;
    std::map<std::string, std::any> write;
    bool conflict;
  } cases[] = {
      {"nothing moved", {{{"a", LogRoot("A")}, {"a/f", file()}}}, {{{"b/f", file()}}}, {{"a/g", file()}}, false},
      {"a directory became a log root", {{{"b/f", file()}}}, {{{"a", LogRoot("A")}, {"a/w0", file()}}},
       {{"a/x/w2", file()}}, true},
      {"the root became a log root", {{{"b/f", file()}}}, {{{"", LogRoot("R")}, {"f", file()}}}, {{"g", file()}}, true},
      {"a directory changed log", {{{"a", LogRoot("A")}, {"a/f", file()}}}, {{{"a", LogRoot("B")}}},
       {{"a/x/g", file()}}, true},
      {"a directory stopped being a log root", {{{"a", LogRoot("A")}, {"a/f", file()}}}, {{{"a", fs::DeleteFile()}}},
       {{"a/g", file()}}, true},
      {"a new log where the directory came", {{{"b/f", file()}}}, {{{"a/x/f", file()}}},
       {{"a/x", LogRoot("N")}, {"a/x/g", file()}}, true},
      {"a new log where nothing came", {{{"b/f", file()}}}, {{{"b/g", file()}}},
       {{"a/x", LogRoot("N")}, {"a/x/g", file()}}, false},
      {"a directory removed", {{{"a/x", file()}, {"b/f", file()}}}, {{{"a", fs::DeleteFile()}}}, {{"a/g", file()}}, false},
      {"a directory made again", {{{"a/x", file()}}, {{"a", fs::DeleteFile()}}}, {{{"a/h", file()}}},
       {{"a/g", file()}}, false},
      {"a log root removed", {{{"a", LogRoot("A")}, {"a/x", file()}}}, {{{"a", fs::DeleteFile()}}},
       {{"a/g", file()}}, true},
      {"a log root made again", {{{"a", LogRoot("A")}, {"a/x", file()}}},
       {{{"a", fs::DeleteFile()}}, {{"a", LogRoot("B")}, {"a/y", file()}}}, {{"a/g", file()}}, true},
      {"a removed directory stayed so", {{{"a/x", file()}}, {{"a", fs::DeleteFile()}}}, {{{"b/f", file()}}},
       {{"a/g", file()}}, false},
      {"a directory became a junction", {{{"p/x", file()}}}, {{{"p", junction()}}}, {{"p/y", file()}}, true},
      {"a junction was dissolved", {{{"p", junction()}, {"p/x", file()}}},
       {{{"p", fs::NewDirectory()->WithMetadataKey("junction", std::any())}}}, {{"p/y", file()}}, true},
      {"below a junction the write declares", {{{"p/x", LogRoot("X")}, {"p/x/b", file()}}}, {},
       {{"p", junction()}, {"p/x/c", file()}}, false},
      {"below a junction, beside the write", {{{"p/x/b", file()}}}, {{{"q/c", file()}}}, {{"p", junction()}}, false},
      {"below a junction, a new file", {{{"p/x/b", file()}}}, {{{"p/x/c", file()}}}, {{"p", junction()}}, true},
      {"below a junction, a new junction", {}, {{{"p/x/b", file()}}}, {{"p", junction()}}, true},
      {"the log above a junction's files moved", {{{"q", LogRoot("Q")}, {"q/p/b", file()}, {"q/f", file()}}},
       {{{"q", LogRoot("Q", "1")}}}, {{"q/p", junction()}}, true},
      {"the log above a junction's files stayed", {{{"q", LogRoot("Q")}, {"q/p/b", file()}, {"q/f", file()}}},
       {{{"r/f", file()}}}, {{"q/p", junction()}}, false},
      {"a file became a directory", {{{"a/x", file()}}}, {{{"a/x/y", file()}}}, {{"a/x", file()}}, true},
      {"a directory became a file", {{{"a/x/y", file()}}}, {{{"a/x", file()}}}, {{"a/x/z", file()}}, true},
      {"a file became a collections file", {{{"a/x", file()}}}, {{{"a/x", fs::NewCollections()}}},
       {{"a/x", file()}}, true},
      {"a node of another type came", {{{"b/f", file()}}}, {{{"a", file()}}}, {{"a/g", file()}}, true},
      {"a node of the write's type came", {{{"b/f", file()}}}, {{{"a/h", file()}}}, {{"a/g", file()}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& w : c.read) ASSERT_FALSE(f.Write(w).error);
    fs::TreeResult read = f.index->Read(Background(), nullptr, std::nullopt);
    ASSERT_FALSE(read.error) << read.error.Message();
    FileTreePtr change = fs::BuildFileTree(c.write);
    std::shared_ptr<const LogRoots> roots = ReadLogRoots(change, read.tree);
    for (const auto& w : c.meanwhile) ASSERT_FALSE(f.Write(w).error);
    const std::string before = f.Doc();
    fs::TreeResult w = f.index->Write(Background(), change, std::nullopt, std::nullopt, roots.get(), nullptr);
    if (c.conflict) {
      EXPECT_TRUE(fs::ConflictingFiles(w.error)) << w.error.Message();
      EXPECT_EQ(w.revision, read.revision + static_cast<int64_t>(c.meanwhile.size()));
      EXPECT_EQ(f.Doc(), before);
      // Without what the write read, the index cannot tell.
      EXPECT_FALSE(f.index->Write(Background(), change, std::nullopt, std::nullopt, nullptr, nullptr).error);
    } else {
      EXPECT_FALSE(w.error) << w.error.Message();
    }
  }
}

// The text a read gives of path: a collections file's comes from its log,
// the others' from the index.
std::string TextOf(const FileTreePtr& t, const std::string& path) {
  FilePtr f = t->GetFile(fs::NewPath(path));
  if (!f) return "<missing>";
  if (f->FileType() == fs::FileTypeCollections) return "<collections>";
  return f->ExpectedRevision().value_or("<none>");
}

// Every node recorded with another origin than the document held for its
// path (made, of another type, rooting another log or none, a junction
// declared or dissolved) gets a tag from the counter, unless it takes its
// text from above and that text is new in the same write under a tag of the
// counter; log roots and files of revisions of their own always do. The
// tenant's first write gives none; nodes that kept their origin keep their
// texts' form.
TEST(FileIndex, TagsWhereTheOriginChanged) {
  const auto file = [] { return fs::NewFile(); };
  const auto junction = [] { return fs::NewDirectory()->WithMetadataKey("junction", "plain")->WithContents(PlainConfig("1")); };
  struct Step {
    const char* name;
    std::map<std::string, std::any> write;
    std::map<std::string, std::string> texts;  // read after it
  } steps[] = {
      {"the first write", {{"a", LogRoot("A", "0")}, {"a/f", file()}, {"b/g", file()}, {"b/s/t", file()}},
       {{"a", "0"}, {"a/f", "0"}, {"b", "0"}, {"b/g", "0"}}},
      // The counter starts at the index sequence of its first tag, 1.
      {"a file made in a log that did not move", {{"a/h", file()}}, {{"a/h", "0.1"}, {"a/f", "0"}, {"a", "0"}}},
      {"a file made in a log of before that moved", {{"a", LogRoot("A", "1")}, {"a/k", file()}},
       {{"a/k", "1.2"}, {"a/f", "1"}, {"a/h", "1.1"}}},
      {"a log root made, and a file in it", {{"c", LogRoot("C", "0")}, {"c/f", file()}},
       {{"c", "0.3"}, {"c/f", "0.3"}}},
      {"a file made in a log of the counter that moved", {{"c", LogRoot("C", "1.3")}, {"c/g", file()}},
       {{"c/g", "1.3"}, {"c/f", "1.3"}}},
      {"a file made in a log of the counter that did not move", {{"c/m", file()}}, {{"c/m", "1.4"}, {"c/g", "1.3"}}},
      {"a file made a directory, and files below it", {{"a/f", fs::NewDirectory()}, {"a/f/x/y", file()}},
       {{"a/f", "1.5"}, {"a/f/x", "1.5"}, {"a/f/x/y", "1.5"}}},
      {"a directory made a log root", {{"b", LogRoot("B", "0")}}, {{"b", "0.6"}, {"b/g", "0.6"}, {"b/s/t", "0.6"}}},
      // (Its record keeps the revision it had: the index alone moves no log.)
      {"a log root made a directory of the log above",
       {{"b", fs::NewDirectory()->WithMetadataKey(std::string(kLogRootKey), std::any())}}, {{"b", "0.7"}, {"b/g", "0.7"}}},
      {"a junction declared", {{"b/s", junction()}}, {{"b/s", "0.8"}, {"b/g", "0.7"}}},
      {"nothing new", {{"b/g", file()->WithMetadataKey("k", 1)}}, {{"b/s", "0.8"}, {"b/g", "0.7"}, {"a/k", "1.2"}}},
  };
  Fixture f;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    fs::TreeResult w = f.Write(step.write);
    ASSERT_FALSE(w.error) << w.error.Message();
    FileTreePtr t = f.index->Read(Background(), nullptr, std::nullopt).tree;
    for (const auto& [path, text] : step.texts) EXPECT_EQ(TextOf(t, path), text) << path;
    // The write's result hands out what reads give.
    for (const auto& [path, value] : step.write) {
      if (w.tree->GetFile(fs::NewPath(path))) {
        EXPECT_EQ(TextOf(w.tree, path), TextOf(t, path)) << path;
      }
    }
  }
  EXPECT_NE(f.Doc().find(R"("tags":{"first":1,"next":9})"), std::string::npos) << f.Doc();
  // A tag in a change is not taken.
  ASSERT_FALSE(f.Write({{"c/m", file()->WithMetadataKey(std::string(kLogTagKey), std::string("zz"))}}).error);
  EXPECT_EQ(TextOf(f.index->Read(Background(), nullptr, std::nullopt).tree, "c/m"), "1.4");
}

// A document written before the counter: what it remembers removed is read
// as nothing and goes where a write changes its node; texts keep their form,
// own tags of files included; the counter starts above every index sequence.
TEST(FileIndex, DocumentsWrittenBefore) {
  Fixture f;
  auto w = json::NewCollections();
  w->WriteJSON("index.v1", *json::DecodeText(
                               R"({"gone":{"x":1},"trees":{"a":{"file":{"meta":{"vostrin_log":"A"},"revision":"5"},)"
                               R"("gone":{"old":{"seq":3,"type":0}},"trees":{"f":{"file":{"type":1}}}},)"
                               R"("l":{"file":{"meta":{"vostrin_log":"L","vostrin_tag":"4"},"revision":"2.4"},)"
                               R"("trees":{"t":{"file":{"meta":{"vostrin_tag":"6"},"type":1}},"u":{"file":{"type":1}}}}}})"));
  for (int i = 0; i < 8; i++) {
    f.reg->Append(Background(), "t", "sys/catalog", -1, std::nullopt, w->Prepare(Time()), Time(), {});
  }
  FileTreePtr t = f.index->Read(Background(), nullptr, std::nullopt).tree;
  EXPECT_EQ(TextOf(t, "a/f"), "5");
  EXPECT_EQ(TextOf(t, "l/t"), "2.6") << "its own tag is newer";
  EXPECT_EQ(TextOf(t, "l/u"), "2.4");
  ASSERT_FALSE(f.Write({{"a", LogRoot("A", "6")}, {"a/f", fs::NewFile()}}).error);
  EXPECT_EQ(f.Doc().find("gone"), std::string::npos) << f.Doc();
  EXPECT_EQ(f.Doc().find("tags"), std::string::npos) << "no tag given yet";
  EXPECT_EQ(TextOf(f.index->Read(Background(), nullptr, std::nullopt).tree, "a/f"), "6");
  ASSERT_FALSE(f.Write({{"a/n", fs::NewFile()}}).error);  // index sequence 9
  EXPECT_EQ(TextOf(f.index->Read(Background(), nullptr, std::nullopt).tree, "a/n"), "6.9");
  // Writes are checked against the texts reads give.
  EXPECT_TRUE(fs::ConflictingFiles(f.Write({{"l/t", fs::NewFile()->WithExpectedRevision("2.4")}}).error));
  EXPECT_FALSE(f.Write({{"l/t", fs::NewFile()->WithExpectedRevision("2.6")}}).error);
}

TEST(FileIndex, CorruptDocuments) {
  struct Case {
    const char* doc;
    const char* path;
  } cases[] = {
      {R"([1])", ""},
      {R"({"trees":{"a":{"file":{"type":"1"}}}})", "a"},
      {R"({"trees":{"a":{"file":{"revision":1}}}})", "a"},
      {R"({"trees":{"a":{"trees":{"b":{"file":{"h5y":{"c":"x"}}}}}}})", "a/b"},
      {R"({"trees":{"a":{"file":{"h5y":{"c":1,"p":1.5}}}}})", "a"},
      {R"({"trees":{"a":7}})", "a"},
      {R"({"trees":[]})", ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto w = json::NewCollections();
    w->WriteJSON("index.v1", *json::DecodeText(c.doc));
    f.reg->Append(Background(), "t", "sys/catalog", -1, std::nullopt, w->Prepare(Time()), Time(), {});
    fs::TreeResult r = f.index->Read(Background(), nullptr, std::nullopt);
    EXPECT_NE(r.error.Message().find(Sprintf("corrupt index document at %q", c.path)), std::string::npos)
        << c.doc << ": " << r.error.Message();
    r = f.Write({{"a/b", Stored("1")}, {"z", Stored("1")}});
    EXPECT_TRUE(r.error) << c.doc;
    EXPECT_EQ(f.Appends(), 1) << c.doc;
  }
  // A counter the writer never writes: writes refuse the document.
  for (const char* doc : {R"({"tags":1})", R"({"tags":{"first":2}})", R"({"tags":{"first":3,"next":2}})",
                          R"({"tags":{"first":-1,"next":2}})", R"({"tags":{"first":"1","next":2}})"}) {
    Fixture f;
    auto w = json::NewCollections();
    w->WriteJSON("index.v1", *json::DecodeText(doc));
    f.reg->Append(Background(), "t", "sys/catalog", -1, std::nullopt, w->Prepare(Time()), Time(), {});
    fs::TreeResult r = f.Write({{"z", Stored("1")}});
    EXPECT_EQ(r.error.Message(), R"(corrupt index document at "": "tags" is not a counter)") << doc;
    EXPECT_EQ(f.Appends(), 1) << doc;
  }
}

}  // namespace
}  // namespace tarqo::namespace2::internal::index
