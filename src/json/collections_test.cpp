/*
 * Tests the resource trees from three sides: the mutable tree, the sealed snapshot, and the
 * copy-on-write layer that takes writes after sealing. Most cases build a mutable tree, seal it
 * with Prepare and compare names, kinds, metadata and document text. The layer cases also write
 * the tree out, split the bytes at the snapshot length and reopen both parts. Two randomised tests
 * apply the same operations to a mutable tree and a layered one and require equal content after
 * the steps, so the mutable tree acts as the model for the layer.
 */
#include "json/collections.h"

#include <gtest/gtest.h>

#include <random>

#include "json/cow.h"
#include "json/decode.h"
#include "json/snapshot.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::json {
namespace {

// A parse failure is recorded without ending the test, and the caller goes on with an absent
// value.
Json Parse(std::string_view text) {
  auto v = DecodeText(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Json();
}

// UnmarshalJSON returns an error object that is false on success, hence EXPECT_FALSE for a patch
// that must parse.
Patch MakePatch(std::string_view text) {
  Patch p;
  EXPECT_FALSE(p.UnmarshalJSON(text)) << text;
  return p;
}

// The 5 nanoseconds make the stamp "1700000000000000005", so a loss of precision below one second
// would show.
const Time kT1 = Time::Unix(1700000000, 5);
const Time kT2 = Time::Unix(1800000000, 7);

// The visitor returns true each time, so no subtree is pruned and the names come out in visiting
// order.
std::vector<std::string> Names(const std::function<void(const std::function<bool(const Resource&)>&)>& walk) {
  std::vector<std::string> out;
  walk([&](const Resource& r) {
    out.push_back(r.Name());
    return true;
  });
  return out;
}

// Also checks on each use that the count WriteTo reports equals the bytes that reached the sink.
std::string Bytes(const Collections& c) {
  std::string out;
  StringSink sink(&out);
  int64_t n = 0;
  EXPECT_FALSE(c.WriteTo(sink, &n));
  EXPECT_EQ(n, static_cast<int64_t>(out.size()));
  return out;
}

std::shared_ptr<MultiReader> Space(std::string bytes) {
  return NewMultiReaderFromBytesReader(NewBytesReader(std::move(bytes)));
}

TEST(Writable, EmptyTree) {
  auto w = NewCollections();
  auto root = w->Resource("");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Kind(), KindDirectory);
  // The root has no members at all, not even "kind", and still reads as a directory.
  EXPECT_EQ(root->Node().Len(), 0);
  auto c = w->Prepare(kT1);
  EXPECT_TRUE(c->CollectionNames().empty());
}

TEST(Writable, LayoutAndPaths) {
  auto w = NewCollections();
  w->WriteJSON("a/b", Parse(R"({"x":1})"));
  auto c = w->Prepare(kT1);
  // The names are in ascending order. The directory "a" was never written explicitly; writing
  // "a/b" made it, and Prepare stamped it as well.
  EXPECT_EQ(c->Root().Names(), (std::vector<std::string>{"data:a", "meta:timestamp"}));
  auto a = c->Resource("/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Kind(), KindDirectory);
  EXPECT_EQ(a->Node().Names(), (std::vector<std::string>{"data:b", "meta:timestamp"}));
  auto b = c->Resource("a/b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Node().Names(), (std::vector<std::string>{"data", "kind", "meta:timestamp"}));
  EXPECT_EQ(b->JSON().MarshalJSON(), R"({"x":1})");
  // 1700000000 seconds times 10^9, plus 5 nanoseconds.
  EXPECT_EQ(b->Meta("timestamp").Text(), "1700000000000000005");
  EXPECT_EQ(Names([&](auto fn) { c->Walk(fn); }), (std::vector<std::string>{"", "a", "a/b"}));
  EXPECT_EQ(c->CollectionNames(), (std::vector<std::string>{"a/b"}));
  // A lone "/" loses its leading slash and becomes the empty path, which names the root.
  EXPECT_TRUE(c->Resource("/") && c->Resource("")->Name().empty());
  // The name runs from the root although the lookup started at "a".
  EXPECT_EQ(a->ResourceAt("b")->Name(), "a/b");
  EXPECT_FALSE(c->Resource("a/c"));
  auto [text, ok] = ResourceMetaText(*b, "timestamp");
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "1700000000000000005");
}

TEST(Writable, KindsAndConversions) {
  auto w = NewCollections();
  w->WriteBlob("f", NewBlob("bytes"));
  w->WriteMeta("f", "owner", String("me"));
  // Writing below a blob turns it into an empty directory.
  w->WriteJSON("f/doc", Parse("[1]"));
  auto f = w->Resource("f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Kind(), KindDirectory);
  // The write below the blob emptied it, so the metadata went together with the data.
  EXPECT_FALSE(f->Meta("owner"));
  // A blob over a directory drops the children and keeps the metadata.
  w->WriteMeta("f", "owner", String("you"));
  w->WriteBlob("f", NewBlob("again"));
  f = w->Resource("f");
  EXPECT_EQ(f->Kind(), KindBlob);
  EXPECT_EQ(f->Blob().Value(), "again");
  EXPECT_EQ(f->Meta("owner").Text(), "you");
  // The child must be gone from the tree, not merely hidden behind the blob.
  EXPECT_FALSE(w->Resource("f/doc"));
  // A directory written over a blob.
  w->WriteDirectory("f");
  EXPECT_EQ(w->Resource("f")->Kind(), KindDirectory);
  EXPECT_EQ(w->Resource("f")->Meta("owner").Text(), "you");
  // Unknown kinds.
  for (const char* k : {"1", "7", "x"}) {
    Object n = NewObject();
    n.setImpl("kind", String(k));
    // "1" is refused too, although KindDirectory is 1: a directory is expressed by having no kind.
    EXPECT_EQ(detail::kindImpl(n), 0u) << k;
  }
  Object bad = NewObject();
  // The right number with the wrong type: a kind must be text, so this raises the corruption fault
  // instead of giving 0.
  bad.setImpl("kind", Float(3));
  Error err = CatchCorruption([&] { (void)detail::kindImpl(bad); });
  EXPECT_EQ(err.Message(), "json: corrupted binary");
}

TEST(Writable, RemoveMetaAndPatch) {
  auto w = NewCollections();
  w->WriteJSON("d/doc", Parse(R"({"a":1})"));
  w->WriteBlob("d/blob", NewBlob("b"));
  // Refused because the directory still has two children; it can be removed further down, once
  // both are gone.
  EXPECT_FALSE(w->Remove("d"));
  EXPECT_FALSE(w->Remove("nothing"));
  EXPECT_FALSE(w->WriteMeta("nothing", "k", String("v")));
  EXPECT_TRUE(w->WriteMeta("d/doc", "k", String("v")));
  // An absent value asks for removal of the key.
  EXPECT_TRUE(w->WriteMeta("d/doc", "k", Json()));
  EXPECT_FALSE(w->Resource("d/doc")->Meta("k"));
  // A blob, a directory and a missing path are three different states that must give the same
  // error.
  for (const char* p : {"d/blob", "d", "missing"}) {
    auto r = w->PatchJSON(p, MakePatch(R"([{"op":"add","path":"/b","value":2}])"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "not JSON");
  }
  // The new value equals the old one, so the call succeeds but reports no change.
  auto r = w->PatchJSON("d/doc", MakePatch(R"([{"op":"replace","path":"/a","value":1}])"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  r = w->PatchJSON("d/doc", MakePatch(R"([{"op":"add","path":"/b","value":2}])"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(w->Resource("d/doc")->JSON().MarshalJSON(), R"({"a":1,"b":2})");
  // The first operation is valid and the second fails. The document must not keep "/c", which
  // shows that a patch is applied as a whole or not at all.
  r = w->PatchJSON("d/doc", MakePatch(R"([{"op":"add","path":"/c","value":3},{"op":"remove","path":"/zz"}])"));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(w->Resource("d/doc")->JSON().MarshalJSON(), R"({"a":1,"b":2})");
  EXPECT_TRUE(w->Remove("d/doc"));
  EXPECT_TRUE(w->Remove("/d/blob"));
  EXPECT_TRUE(w->Remove("d"));
  // Removing the empty root succeeds and leaves a new empty root, so the tree stays usable.
  EXPECT_TRUE(w->Remove(""));
  EXPECT_EQ(w->Root().Len(), 0);
}

TEST(Writable, PrepareKeepsEarlierStamps) {
  auto w = NewCollections();
  w->WriteJSON("a/x", Parse("1"));
  (void)w->Prepare(kT1);
  w->WriteJSON("a/y", Parse("2"));
  // The second Prepare uses a later time, but the first has already stamped the root, "a" and
  // "a/x" inside the mutable tree, so kT2 appears nowhere below.
  auto c = w->Prepare(kT2);
  EXPECT_EQ(c->Resource("a/x")->Meta("timestamp").Text(), "1700000000000000005");
  // Added between the two: the parent's existing stamp, not the new time.
  EXPECT_EQ(c->Resource("a/y")->Meta("timestamp").Text(), "1700000000000000005");
  EXPECT_EQ(c->CollectionNames(), (std::vector<std::string>{"a/x", "a/y"}));
  // The writable tree is independent of the snapshot.
  w->WriteJSON("a/z", Parse("3"));
  EXPECT_FALSE(c->Resource("a/z"));
  auto w2 = c->Writable();
  // The copy made by Writable is independent in the other direction too: the sealed tree still
  // reads 1 after the copy is changed to 9.
  w2->WriteJSON("a/x", Parse("9"));
  EXPECT_EQ(c->Resource("a/x")->JSON().MarshalJSON(), "1");
}

TEST(Snapshot, CollectionsSortedAndWalkSkips) {
  auto w = NewCollections();
  w->WriteJSON("a/b", Parse("1"));
  w->WriteJSON("a-b", Parse("2"));
  w->WriteBlob("blob", NewBlob("x"));
  w->WriteDirectory("empty");
  w->WriteJSON("z/deep/doc", Parse("3"));
  auto c = w->Prepare(kT1);
  // Sorted by full name: '-' has a lower byte value than '/', so "a-b" precedes "a/b".
  EXPECT_EQ(c->CollectionNames(), (std::vector<std::string>{"a-b", "a/b", "z/deep/doc"}));
  std::vector<std::string> seen;
  c->Walk([&](const Resource& r) {
    seen.push_back(r.Name());
    // Returning false at "a" drops "a/b" from the visit, while the siblings after it, starting
    // with "a-b", are still reached.
    return r.Name() != "a";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"", "a", "a-b", "blob", "empty", "z", "z/deep", "z/deep/doc"}));
}

// --- The copy-on-write layer ----------------------------------------------------------

std::shared_ptr<Collections> Sample() {
  // Both documents hold the same member "s" with the same text, so a test can change one and check
  // that the other is untouched. The fixed stamp makes repeated samples equal, which other tests
  // rely on.
  auto w = NewCollections();
  w->WriteJSON("docs/one", Parse(R"({"l":["p","q","r"],"o":{"k":"v"},"s":"text"})"));
  w->WriteJSON("docs/two", Parse(R"({"s":"text"})"));
  w->WriteBlob("bin", NewBlob("raw"));
  return w->Prepare(kT1);
}

TEST(Layer, FreshLayerSerialisesEmpty) {
  auto c = Sample();
  auto layer = deltaPatch::Open(c->Reader(), c->Len(), nullptr, {});
  ASSERT_TRUE(layer.ok());
  auto d = (*layer)->serialize();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d->reader.Data(), std::string(kEmptyDelta));
  // Even without changes the layer's space is five bytes longer than the snapshot, and those bytes
  // come before the first record.
  EXPECT_EQ((*layer)->Len(), c->Len() + 5);
  // The first record goes to S + 5.
  ASSERT_FALSE((*layer)->apply({[] {
    Op o;
    o.Op = "replace";
    // The layer works on the raw object, so the path spells out the stored members: directory
    // "docs", its child "one", that node's "data", and then the position inside the document.
    o.Path = "/data:docs/data:one/data/l/1";
    o.Value = String("Q");
    return o;
  }()}));
  for (const auto& [from, to] : (*layer)->Patches()) EXPECT_EQ(to, c->Len() + 5);
}

TEST(Layer, RemoveOfTheWholeDocumentIsInvalid) {
  auto c = Sample();
  auto layer = deltaPatch::Open(c->Reader(), c->Len(), nullptr, {});
  ASSERT_TRUE(layer.ok());
  Op o;
  o.Op = "remove";
  o.Path = "";
  // Without a root there would be no object left to read the tree from, so the layer rejects the
  // patch.
  EXPECT_EQ((*layer)->apply({o}).Message(), "json: invalid patch");
}

TEST(Layer, PatchJSONThroughTheLayer) {
  auto c = Sample();
  int64_t S = c->Len();
  auto r = c->PatchJSON("docs/one", MakePatch(R"([{"op":"replace","path":"/l/1","value":"Q"}])"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(c->Kind(), Collections::Source::Patch);
  EXPECT_EQ(c->Resource("docs/one")->JSON().MarshalJSON(), R"({"l":["p","Q","r"],"o":{"k":"v"},"s":"text"})");
  // The write went behind the snapshot: the snapshot length stays the same while the whole space
  // grows.
  EXPECT_EQ(c->SnapshotLen(), S);
  EXPECT_GT(c->Len(), S);
  // A replace on a scalar member changes that member only, not the equal text elsewhere.
  r = c->PatchJSON("docs/one", MakePatch(R"([{"op":"replace","path":"/s","value":"changed"}])"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(c->Resource("docs/one")->JSON().Extract("/s")->Text(), "changed");
  EXPECT_EQ(c->Resource("docs/two")->JSON().Extract("/s")->Text(), "text");
  // "/l/-" appends to the array. "create" makes the missing object "a" on the way to "/o/a/b".
  r = c->PatchJSON("docs/one", MakePatch(R"([{"op":"add","path":"/l/-","value":"s"},
                                             {"op":"create","path":"/o/a/b","value":true}])"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(c->Resource("docs/one")->JSON().MarshalJSON(),
            R"({"l":["p","Q","r","s"],"o":{"a":{"b":true},"k":"v"},"s":"changed"})");
  // Unsupported operations and failures change nothing at all.
  std::string before = c->Resource("docs/one")->JSON().MarshalJSON();
  int64_t len = c->Len();
  // In both patches the first operation would succeed alone. The check is that neither the text
  // nor the length of the space moves when the second one fails.
  for (const char* p : {R"([{"op":"add","path":"/x","value":1},{"op":"move","from":"/s","path":"/t"}])",
                        R"([{"op":"add","path":"/x","value":1},{"op":"remove","path":"/nothing"}])"}) {
    auto bad = c->PatchJSON("docs/one", MakePatch(p));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(c->Resource("docs/one")->JSON().MarshalJSON(), before);
    EXPECT_EQ(c->Len(), len);
  }
  EXPECT_EQ(c->PatchJSON("docs/one", MakePatch(R"([{"op":"test","path":"/s","value":1}])")).error().Message(),
            "json: only add, create, replace, and remove supported");
  EXPECT_EQ(c->PatchJSON("docs/one", MakePatch(R"([{"op":"remove","path":""}])")).error().Message(),
            "json patch: binary result");
  // A missing resource is not an error here but a false result, unlike in the mutable tree, which
  // answers "not JSON".
  auto missing = c->PatchJSON("nothing", MakePatch(R"([{"op":"add","path":"/x","value":1}])"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  // Stored and read back: the snapshot's bytes, then the delta.
  std::string bytes = Bytes(*c);
  // The snapshot part must equal that of a newly built sample byte for byte, which shows that the
  // writes did not alter it.
  EXPECT_EQ(bytes.substr(0, static_cast<size_t>(S)), Bytes(*Sample()).substr(0, static_cast<size_t>(S)));
  // The byte string is cut at S, because the snapshot and its delta are opened as two separate
  // readers.
  auto again = OpenCollectionsWithDelta(Space(bytes.substr(0, S)), S, Space(bytes.substr(S)));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ((*again)->Resource("docs/one")->JSON().MarshalJSON(), c->Resource("docs/one")->JSON().MarshalJSON());
  auto d = c->DeltaReader();
  // The pending changes serialised by DeltaReader must have the same length as the part WriteTo
  // put behind the snapshot.
  EXPECT_EQ(d->Len(), static_cast<int64_t>(bytes.size()) - S);
}

TEST(Layer, ResourceWrites) {
  auto w = NewCollections();
  w->WriteJSON("j", Parse(R"({"a":1})"));
  w->WriteMeta("j", "owner", String("me"));
  auto c = w->Prepare(kT1);
  c->WriteBlob("x/b", NewBlob("blob"));
  EXPECT_EQ(c->Resource("x/b")->Kind(), KindBlob);
  EXPECT_EQ(c->Resource("x/b")->Blob().Value(), "blob");
  // The directory "x" came into being through the blob write and must be stamped like the blob.
  EXPECT_TRUE(c->Resource("x")->Meta("timestamp").IsString());
  EXPECT_TRUE(c->Resource("x/b")->Meta("timestamp").IsString());
  // Below a document: it becomes a directory that keeps its metadata.
  c->WriteBlob("j/b", NewBlob("inner"));
  EXPECT_EQ(c->Resource("j")->Kind(), KindDirectory);
  EXPECT_EQ(c->Resource("j")->Meta("owner").Text(), "me");
  // The old document must be removed along with its kind, or the directory would still carry a
  // stale "data" member.
  EXPECT_FALSE(c->Resource("j")->Node().valueImpl("data"));
  // Two levels below a document: it is replaced by an empty directory.
  c->WriteJSON("k", Parse("1"));
  c->WriteMeta("k", "owner", String("me"));
  c->WriteJSON("k/l/m", Parse("2"));
  EXPECT_EQ(c->Resource("k")->Kind(), KindDirectory);
  EXPECT_FALSE(c->Resource("k")->Meta("owner"));
  EXPECT_EQ(c->Resource("k/l/m")->JSON().MarshalJSON(), "2");
  EXPECT_FALSE(c->Remove("k"));
  EXPECT_FALSE(c->Remove("nothing"));
  // Removal goes from the leaf upwards, since a directory with children is refused.
  EXPECT_TRUE(c->Remove("k/l/m"));
  EXPECT_TRUE(c->Remove("k/l"));
  // The layer reports false when there is no such key to remove; the mutable tree would report
  // true.
  EXPECT_FALSE(c->WriteMeta("k", "absent", Json()));
  EXPECT_TRUE(c->WriteMeta("k", "owner", String("x")));
  c->WriteDirectory("j/b");
  EXPECT_EQ(c->Resource("j/b")->Kind(), KindDirectory);
  // No document is left: "j" and "k" became directories, "k/l/m" was removed, and the blob "j/b"
  // was just turned into a directory.
  EXPECT_EQ(c->CollectionNames(), (std::vector<std::string>{}));
  // The root still has children here, so it is refused like any other directory; the empty tree
  // below shows the case that succeeds.
  EXPECT_FALSE(c->Remove(""));
  auto only = NewCollections()->Prepare(kT1);
  EXPECT_TRUE(only->Remove(""));
  // The new root gets a fresh stamp, nothing else.
  EXPECT_EQ(only->Root().Names(), (std::vector<std::string>{"meta:timestamp"}));
}

TEST(Layer, ReplacingAnObjectByNull) {
  auto c = Sample();
  int64_t S = c->Len();
  auto r = c->PatchJSON("docs/one", MakePatch(R"([{"op":"replace","path":"/o","value":null}])"));
  ASSERT_TRUE(r.ok());
  std::string bytes = Bytes(*c);
  auto again = OpenCollectionsWithDelta(Space(bytes.substr(0, S)), S, Space(bytes.substr(S)));
  ASSERT_TRUE(again.ok());
  // A null is a value of its own and must survive storing and reopening, not turn into a missing
  // member.
  EXPECT_EQ((*again)->Resource("docs/one")->JSON().Extract("/o")->MarshalJSON(), "null");
}

TEST(Layer, DiffRefusesPendingChanges) {
  auto c = Sample();
  auto other = Sample();
  other->WriteJSON("docs/three", Parse("3"));
  // The other side may carry changes: the delta fits behind this snapshot.
  auto d = c->Diff(*other);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  // The delta is opened behind the unchanged snapshot of c, which is the base it was computed
  // against.
  auto read = OpenCollectionsWithDelta(c->Reader(), c->Len(), NewMultiReaderFromBytesReader(d->reader));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)->CollectionNames(), other->CollectionNames());
  // The reverse direction fails because the tree with pending changes would then have to serve as
  // the base.
  EXPECT_FALSE(other->Diff(*c).ok());
  // Compared with a separately built but equal sample, the diff must recognise that nothing
  // changed.
  auto same = c->Diff(*Sample());
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->empty);
}

// --- Random write sequences: the writable tree and the layer agree ---------------------

// The tree's text without the timestamps, which the two paths stamp at different times.
std::string Normal(const Object& root) {
  // Drops the stamp from each node and descends through "data:" members only. The "data" member is
  // copied as it is, so the documents themselves are compared in full.
  std::function<File(const File&)> strip = [&](const File& f) -> File {
    if (f.kind() != Kind::Object) return f;
    Object o = f.AsObject();
    std::vector<std::pair<std::string, File>> members;
    o.ForEach([&](std::string_view name, const File& v) {
      if (name != "meta:timestamp") members.emplace_back(std::string(name), name.starts_with("data:") ? strip(v) : v);
    });
    return NewObject(std::move(members));
  };
  return strip(root).MarshalJSON();
}

TEST(Layer, RandomWriteSequencesMatchTheWritableTree) {
  // A fixed seed makes the sequence the same on each run, so the round and step printed by a
  // failure can be reproduced.
  std::mt19937 rng(20260401);
  const char* names[] = {"a", "b", "c"};
  const char* docs[] = {R"({"a":1,"l":[1,2,3]})", R"([{"k":"v"},"s"])", R"("text")", R"({"a":{"b":null}})", "12"};
  const char* patches[] = {
      R"([{"op":"add","path":"/a","value":2}])",
      R"([{"op":"replace","path":"/l/0","value":"x"}])",
      R"([{"op":"create","path":"/n/m/o","value":[1]}])",
      R"([{"op":"remove","path":"/a"}])",
      R"([{"op":"add","path":"/l/-","value":{"z":true}}])",
      R"([{"op":"replace","path":"","value":{"fresh":1}}])",
      R"([{"op":"add","path":"/0/k","value":"w"},{"op":"remove","path":"/1"}])",
  };
  int patched = 0, removed = 0;
  for (int round = 0; round < 40; round++) {
    auto w = NewCollections();
    w->WriteJSON("a", Parse(docs[0]));
    w->WriteJSON("b/c", Parse(docs[1]));
    auto c = w->Prepare(kT1);
    for (int step = 0; step < 25; step++) {
      // A path whose ancestors are all directories (or missing), so that the
      // two paths' differing rules for writing below a file do not apply.
      std::string path;
      // Between one and three segments are drawn from three names, which keeps paths colliding
      // often enough to overwrite, convert and remove existing resources.
      int depth = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < depth; i++) {
        std::string next = path.empty() ? names[rng() % 3] : path + "/" + names[rng() % 3];
        auto r = w->Resource(path);
        // Stops at a file instead of going below it. The path then names that file, so it can
        // still be overwritten, patched or removed.
        if (r && r->Kind() != KindDirectory) break;
        path = next;
      }
      // For "a/b" the parent looked up is "a". A path without a slash has the root as its parent
      // and is not skipped.
      if (auto parent = w->Resource(path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/')));
          path.find('/') != std::string::npos && parent && parent->Kind() != KindDirectory) {
        continue;
      }
      // Two of the seven values write a document, so documents are the most frequent kind of write
      // and patches find targets.
      switch (rng() % 7) {
        case 0:
        case 1: {
          Json doc = Parse(docs[rng() % 5]);
          w->WriteJSON(path, doc);
          c->WriteJSON(path, doc);
          break;
        }
        case 2: {
          Blob b = NewBlob("blob" + std::to_string(step));
          w->WriteBlob(path, b);
          c->WriteBlob(path, b);
          break;
        }
        case 3:
          w->WriteDirectory(path);
          c->WriteDirectory(path);
          break;
        case 4: {
          // One draw in three gives an absent value, which asks for removal of the key.
          Json v = rng() % 3 ? String("m" + std::to_string(step)) : Json();
          // Removing a key that is not there: the writable tree reports
          // success, the layer reports that it applied nothing.
          bool a = w->WriteMeta(path, "owner", v), b = c->WriteMeta(path, "owner", v);
          if (v) {
            EXPECT_EQ(a, b);
          }
          break;
        }
        case 5: {
          bool a = w->Remove(path);
          EXPECT_EQ(a, c->Remove(path)) << path;
          removed += a;
          break;
        }
        case 6: {
          auto r = w->Resource(path);
          // Patches are tried on documents only, because the two trees answer differently for
          // other paths.
          if (!r || r->Kind() != KindJSON) break;
          Patch p = MakePatch(patches[rng() % 7]);
          auto a = w->PatchJSON(path, p);
          auto b = c->PatchJSON(path, p);
          patched += a.ok() && b.ok();
          // Many patches do not fit the document they meet, for example "/l/0" on the number 12.
          // The trees must agree on success or failure, but their messages may differ.
          EXPECT_EQ(a.ok(), b.ok()) << path << " " << p.String() << " " << (a.ok() ? "" : a.error().Message())
                                    << " / " << (b.ok() ? "" : b.error().Message());
          break;
        }
      }
      // Compared after each step, so a failure points at the operation that caused the difference
      // and not at a later one.
      ASSERT_EQ(Normal(w->Root()), Normal(c->Root())) << "round " << round << " step " << step << " " << path;
    }
    // Stored and reopened, the tree reads the same.
    std::string bytes = Bytes(*c);
    int64_t S = c->SnapshotLen();
    auto again = OpenCollectionsWithDelta(Space(bytes.substr(0, S)), S, Space(bytes.substr(S)));
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(Normal((*again)->Root()), Normal(w->Root()));
    // Compared with the stamps this time: reopening must give back exactly what the layer held,
    // whereas the mutable tree was stamped at other times.
    EXPECT_EQ((*again)->Root().MarshalJSON(), c->Root().MarshalJSON());
    // Further writes after reopening extend a new delta against the same base.
    (*again)->WriteJSON("after", Parse("1"));
    // The snapshot length S is still the right place to cut, since the write after reopening
    // changes only the part behind it.
    std::string more = Bytes(**again);
    auto third = OpenCollectionsWithDelta(Space(more.substr(0, S)), S, Space(more.substr(S)));
    ASSERT_TRUE(third.ok());
    EXPECT_EQ((*third)->Root().MarshalJSON(), (*again)->Root().MarshalJSON());
  }
  // The sequences did reach the interesting operations.
  EXPECT_GT(patched, 20);
  EXPECT_GT(removed, 20);
}

}  // namespace
}  // namespace tarqo::json

#include "json/resource_meta.h"

namespace tarqo::json {
namespace {

TEST(Writable, ResourceMetaDecodes) {
  auto w = NewCollections();
  w->WriteJSON("r", Parse("1"));
  // A number as metadata, next to the text value below, so that both a matching and a mismatching
  // type can be requested.
  w->WriteMeta("r", "count", Parse("7"));
  w->WriteMeta("r", "name", String("n"));
  auto r = w->Resource("r");
  EXPECT_EQ(ResourceMeta<std::string>(*r, "name"), std::make_pair(std::string("n"), true));
  EXPECT_EQ(ResourceMeta<int64_t>(*r, "count"), std::make_pair(int64_t(7), true));
  // Text that does not decode as the requested type gives the default value and false, the same
  // answer as a missing key.
  EXPECT_EQ(ResourceMeta<int64_t>(*r, "name"), std::make_pair(int64_t(0), false));
  EXPECT_EQ(ResourceMeta<std::string>(*r, "missing"), std::make_pair(std::string(), false));
}

}  // namespace
}  // namespace tarqo::json

namespace tarqo::json {
namespace {

// Random patches on documents whose arrays hold equal elements, so that the
// stored deltas share element records; the tree is stored and reopened along
// the way, or rebuilt from a diff against an older base, and written on.
TEST(Layer, WritesOnReopenedDeltasMatchTheWritableTree) {
  std::mt19937 rng(7);
  // Each of the first two documents has equal neighbours, such as [1],[1]. Patching one of them
  // must leave its twin alone even where both share a stored record.
  const char* docs[] = {R"({"l":[[1],[1],[3]],"o":{"a":{"b":1},"c":[{"k":1},{"k":1}]},"s":"x"})",
                        R"([[1],[1],{"k":"v"},{"k":"v"}])", R"({"a":{"b":{"c":"x"}},"x":"x"})"};
  const char* patches[] = {
      R"([{"op":"replace","path":"/l/2","value":[1]}])",
      R"([{"op":"replace","path":"/l/0/0","value":2}])",
      R"([{"op":"add","path":"/l/1/-","value":5}])",
      R"([{"op":"replace","path":"/o/c/1/k","value":2}])",
      R"([{"op":"add","path":"/o/a/z","value":{"q":[1,2]}}])",
      R"([{"op":"remove","path":"/o/a/b"}])",
      R"([{"op":"replace","path":"/s","value":"y"}])",
      R"([{"op":"replace","path":"/0/0","value":9}])",
      R"([{"op":"replace","path":"/1","value":[1]}])",
      R"([{"op":"add","path":"/2/k2","value":"w"}])",
      R"([{"op":"replace","path":"/a/b/c","value":"y"}])",
      R"([{"op":"create","path":"/a/n/m","value":{"x":"x"}}])",
      R"([{"op":"replace","path":"/x","value":{"x":"x"}}])",
  };
  const char* names[] = {"a", "b"};
  int ok = 0;
  for (int round = 0; round < 150; round++) {
    auto w = NewCollections();
    w->WriteJSON("a", Parse(docs[0]));
    w->WriteJSON("b/a", Parse(docs[1]));
    w->WriteJSON("b/b", Parse(docs[2]));
    auto c = w->Prepare(kT1);
    // A second snapshot of the same state, kept plain as the base of later diffs while c collects
    // changes.
    auto base = w->Prepare(kT1);
    for (int step = 0; step < 40; step++) {
      // Half of the draws name "a" or "b" and half "b/a" or "b/b", so "b" can itself become a
      // document and hide the two below it.
      std::string path = rng() % 2 ? names[rng() % 2] : std::string("b/") + names[rng() % 2];
      auto r = w->Resource(path);
      // About one step in eight replaces a whole document; the others patch, so that small changes
      // pile up in the layer.
      if (rng() % 8 == 0) {
        Json doc = Parse(docs[rng() % 3]);
        auto parent = w->Resource(path.find('/') == std::string::npos ? "" : "b");
        // Once "b" is a document, writing "b/a" would follow the two trees' differing rules for
        // files as ancestors, so the step is skipped.
        if (!parent || parent->Kind() != KindDirectory) continue;
        w->WriteJSON(path, doc);
        c->WriteJSON(path, doc);
      } else if (r && r->Kind() == KindJSON) {
        Patch p = MakePatch(patches[rng() % 13]);
        auto a = w->PatchJSON(path, p);
        auto b = c->PatchJSON(path, p);
        ASSERT_EQ(a.ok(), b.ok()) << path << " " << p.String() << (a.ok() ? "" : a.error().Message()) << " / "
                                  << (b.ok() ? "" : b.error().Message());
        ok += a.ok();
      }
      ASSERT_EQ(Normal(w->Root()), Normal(c->Root())) << round << " " << step;
      // Taken at steps 6, 13, 20, 27 and 34. A plain tree is passed over because it has no delta
      // part to split off.
      if (step % 7 == 6 && c->Kind() != Collections::Source::Plain) {
        std::string bytes = Bytes(*c);
        int64_t S = c->SnapshotLen();
        auto again = OpenCollectionsWithDelta(Space(bytes.substr(0, S)), S, Space(bytes.substr(S)));
        ASSERT_TRUE(again.ok()) << again.error().Message();
        ASSERT_EQ(Normal((*again)->Root()), Normal(w->Root())) << round << " " << step;
        // The next writes go to the reopened tree, so its layer starts from stored records instead
        // of the ones it made itself.
        c = *again;
      }
      // Taken at steps 12, 25 and 38, so each diff covers the writes of up to 13 steps.
      if (step % 13 == 12) {
        // The diff from an older base to the layered tree, opened behind that
        // base, reads the same; the writes go on there or on a fresh base.
        auto fresh = w->Prepare(kT2);
        auto d = base->Diff(*c);
        ASSERT_TRUE(d.ok()) << d.error().Message();
        auto via = OpenCollectionsWithDelta(base->Reader(), base->Len(), NewMultiReaderFromBytesReader(d->reader));
        ASSERT_TRUE(via.ok()) << via.error().Message();
        // The stamps are included here: the delta must reproduce the layered tree itself, not just
        // its content.
        ASSERT_EQ((*via)->Root().MarshalJSON(), c->Root().MarshalJSON()) << round << " " << step;
        // One branch goes on with a tree whose delta came from a diff, the other with a plain
        // snapshot that has no layer yet.
        c = rng() % 2 ? *via : w->Prepare(kT2);
        // The base moves forward only after the diff, so it lags behind the tree until the next
        // one.
        base = fresh;
      }
    }
  }
  // Requires that enough of the 6000 steps were patches that succeeded, or the test would exercise
  // the layer too little.
  EXPECT_GT(ok, 800);
}

}  // namespace
}  // namespace tarqo::json
