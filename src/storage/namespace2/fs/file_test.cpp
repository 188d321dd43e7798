/*
 * Checks the rules that file metadata, file builders, revisions and content accessors keep toward
 * their callers. Metadata is a chain of layers built by NewFileMetadata: lookups meet the newest
 * layer first, and whole-chain decodes let it win. Builders change in place and hand themselves
 * on, so several tests reuse one builder after earlier calls have altered it. Wrapping and merging
 * functions are checked both for the values they answer and for whether they give back the very
 * same object. The JSON tests repeat the lookups and accessors with JSON values, and with a layer
 * that keeps its data as a JSON object.
 */
#include "storage/namespace2/fs/file.h"

#include <gtest/gtest.h>

#include <any>
#include <map>
#include <string>

#include "json/value.h"
#include "utils/context.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::fs {
namespace {

// Wraps a map as a single layer. NewFileMetadata then stacks it on the chain given as its first
// argument, where an empty FileMetadata starts a new chain.
std::shared_ptr<const Metadata> Layer(MetadataMap m) { return std::make_shared<MapMetadata>(std::move(m)); }

TEST(FileTypeTest, Strings) {
  EXPECT_EQ(ToString(FileTypeDirectory), "directory");
  EXPECT_EQ(ToString(FileTypeFile), "file");
  EXPECT_EQ(ToString(FileTypeCollections), "collections");
  EXPECT_EQ(ToString(FileTypeDelete), "delete");
  // A number outside the enumeration must still print, sign included, so that a bad value can be
  // recognised in a message.
  EXPECT_EQ(ToString(static_cast<FileType>(7)), "invalid file type 7");
  EXPECT_EQ(ToString(static_cast<FileType>(-1)), "invalid file type -1");
  EXPECT_EQ(Sprintf("%v", FileTypeCollections), "collections");
}

TEST(FileMetadataTest, NewestLayerAnswersLookupsAndWinsDecodes) {
  // Both layers hold "k", 1 below and 2 above, while "old" exists only below. This separates
  // masking from falling through.
  FileMetadata older = NewFileMetadata(FileMetadata(), Layer({{"k", 1}, {"old", std::string("x")}}));
  FileMetadata chain = NewFileMetadata(older, Layer({{"k", 2}}));

  auto v = chain.Data()->Value("k");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::any_cast<int>(*v), 2);
  EXPECT_TRUE(chain.HasValue("old"));
  EXPECT_EQ(chain.GetString("old"), "x");

  std::any slot;
  AnyTarget target(&slot);
  // An Error tests true when it is set, so ASSERT_FALSE here means that decoding succeeded.
  ASSERT_FALSE(chain.Unmarshal(target));
  const auto* m = std::any_cast<MetadataMap>(&slot);
  ASSERT_NE(m, nullptr);
  // The decoded map joins both layers: "k" is 2 from the newer one, and "old" is still present
  // from the older one.
  EXPECT_EQ(std::any_cast<int>(m->at("k")), 2);
  EXPECT_EQ(std::any_cast<std::string>(m->at("old")), "x");

  // The same decode straight into a caller's map, without an any around it, must give the same
  // winner.
  MetadataMap into;
  MapTarget mt(&into);
  ASSERT_FALSE(chain.Unmarshal(mt));
  EXPECT_EQ(std::any_cast<int>(into.at("k")), 2);

  std::any one;
  AnyTarget ot(&one);
  ASSERT_FALSE(chain.UnmarshalKey("k", ot));
  EXPECT_EQ(std::any_cast<int>(one), 2);
}

TEST(FileMetadataTest, AbsentKeysAndChains) {
  std::any slot = std::string("untouched");
  AnyTarget target(&slot);
  FileMetadata chain = NewFileMetadata(FileMetadata(), Layer({{"a", true}}));
  // A missing key is not an error. The caller can tell only by the target, which keeps what it
  // held before.
  EXPECT_FALSE(chain.UnmarshalKey("missing", target));
  EXPECT_EQ(std::any_cast<std::string>(slot), "untouched");

  // A chain without layers answers like one in which no key is found, so callers need no check
  // before asking.
  FileMetadata none;
  EXPECT_FALSE(none.HasValue("a"));
  EXPECT_FALSE(none.GetString("a"));
  EXPECT_FALSE(none.Unmarshal(target));
  EXPECT_FALSE(none.UnmarshalKey("a", target));
  EXPECT_EQ(std::any_cast<std::string>(slot), "untouched");
  EXPECT_EQ(none.JunctionType(), "");
  EXPECT_FALSE(none.ReplaceContents());
}

TEST(FileMetadataTest, TypedLookupsStopAtTheNewestHolder) {
  FileMetadata older = NewFileMetadata(FileMetadata(), Layer({{"junction", std::string("vostrin")},
                                                              {"replace_contents", true}}));
  // A null value masks the older one; a value of another kind is not found.
  FileMetadata chain = NewFileMetadata(older, Layer({{"junction", std::any()}, {"replace_contents", 1}}));
  // HasValue asks only whether the key is present, so a null value counts. The typed lookups below
  // also need a fitting kind and do not go on to the older layer when it does not fit.
  EXPECT_TRUE(chain.HasValue("junction"));
  EXPECT_EQ(chain.GetString("junction"), std::nullopt);
  EXPECT_EQ(chain.JunctionType(), "");
  EXPECT_EQ(chain.GetBool("replace_contents"), std::nullopt);
  EXPECT_FALSE(chain.ReplaceContents());
  // Stacking a layer leaves the older chain as it was, so both views stay usable side by side.
  EXPECT_EQ(older.JunctionType(), "vostrin");
  EXPECT_TRUE(older.ReplaceContents());

  // Layers without data are passed over.
  FileMetadata empty = NewFileMetadata(older, nullptr);
  EXPECT_EQ(empty.JunctionType(), "vostrin");
}

TEST(FileMetadataTest, Merge) {
  FileMetadata a = NewFileMetadata(FileMetadata(), Layer({{"x", 1}}));
  FileMetadata b0 = NewFileMetadata(FileMetadata(), Layer({{"y", 2}}));
  FileMetadata b = NewFileMetadata(b0, Layer({{"z", 3}}));
  FileMetadata m = a.Merge(b);
  // The result holds x from the receiver and z from b's top layer. The layer with y lies below z
  // and is left behind.
  EXPECT_TRUE(m.HasValue("x"));
  EXPECT_TRUE(m.HasValue("z"));
  EXPECT_FALSE(m.HasValue("y"));  // only other's newest layer is carried over
  // When one side is empty, Data is that of the other side, with no extra layer on top.
  EXPECT_EQ(FileMetadata().Merge(b).Data(), b.Data());
  EXPECT_EQ(a.Merge(FileMetadata()).Data(), a.Data());
  // Here the other chain's newest layer has no data. The layers of b below it are not searched for
  // a substitute, so the receiver's data stays as it was.
  EXPECT_EQ(a.Merge(NewFileMetadata(b, nullptr)).Data(), a.Data());
}

TEST(FileBuilderTest, MetadataLayers) {
  FileMetadata base = NewFileMetadata(FileMetadata(), Layer({{"a", 1}}));
  auto b = NewFile()->WithMetadataKey("k", "v")->WithMetadata(base);
  // WithMetadata drops the keys set before it; without keys the chain is the base itself.
  EXPECT_FALSE(b->Metadata().HasValue("k"));
  EXPECT_EQ(b->Metadata().Data(), base.Data());

  // A key set after WithMetadata forms a layer over the base, so the chain shows both "junction"
  // and the base's "a".
  FileMetadata seen = b->WithMetadataKey("junction", "vostrin")->Metadata();
  EXPECT_EQ(seen.GetString("junction"), "vostrin");
  EXPECT_TRUE(seen.HasValue("a"));
  // The layer shares the builder's map: keys set later show through it.
  b->WithMetadataKey("late", true);
  EXPECT_EQ(seen.GetBool("late"), true);

  auto m = NewDirectory()->WithMetadataMap({{"replace_contents", true}, {"junction", std::string("j")}});
  EXPECT_TRUE(m->Metadata().ReplaceContents());
  EXPECT_EQ(GetJunctionType(m), "j");
  // The same key on a plain file gives an empty junction type, while the directory above answers
  // "j".
  EXPECT_EQ(GetJunctionType(NewFile()->WithMetadataKey("junction", "j")), "");
}

TEST(FileBuilderTest, RevisionsAndCopies) {
  auto b = NewFile()->WithExpectedRevision("r1")->WithContents(std::string("x"));
  EXPECT_EQ(b->ExpectedRevision(), "r1");
  EXPECT_EQ(b->WithoutExpectedRevision()->ExpectedRevision(), std::nullopt);
  // A file made by a builder has no history, which is reported as null.
  EXPECT_EQ(b->History(), nullptr);

  // The returned pointer is dropped on purpose: the calls change b itself, as the "r2" found in
  // the copy below shows.
  b->WithExpectedRevision("r2")->WithMetadataKey("k", 1);
  auto c = CopyFile(b);
  EXPECT_EQ(c->FileType(), FileTypeFile);
  EXPECT_EQ(c->ExpectedRevision(), "r2");
  // Compares pointers: the copy shares the contents object with the original and does not
  // duplicate the data.
  EXPECT_EQ(c->Contents(), b->Contents());
  EXPECT_TRUE(c->Metadata().HasValue("k"));
  // The copy's own keys do not reach the original.
  c->WithMetadataKey("mine", 1);
  EXPECT_FALSE(b->Metadata().HasValue("mine"));
  EXPECT_EQ(b->WithoutContents()->Contents(), nullptr);
  EXPECT_EQ(DeleteFile()->FileType(), FileTypeDelete);
  EXPECT_EQ(NewCollections()->FileType(), FileTypeCollections);
  EXPECT_EQ(EmptyDirectory()->FileType(), FileTypeDirectory);
  // Both calls must give the same object, so the empty directory is shared by its users.
  EXPECT_EQ(EmptyDirectory(), EmptyDirectory());
}

TEST(FileTest, SetFileMetadata) {
  FilePtr f = NewFile()->WithMetadataKey("a", 1);
  // A null file stays null, even when a metadata map is given.
  EXPECT_EQ(SetFileMetadata(nullptr, MetadataMap{}, true), nullptr);
  // With nothing to add and the old metadata kept, no wrapper is needed and the same pointer comes
  // back.
  EXPECT_EQ(SetFileMetadata(f, std::nullopt, true), f);
  // With false as the last argument the old metadata is dropped, and without a new map the chain
  // is empty, which tests false.
  EXPECT_FALSE(SetFileMetadata(f, std::nullopt, false)->Metadata());

  FilePtr kept = SetFileMetadata(f, MetadataMap{{"b", 2}}, true);
  EXPECT_TRUE(kept->Metadata().HasValue("a"));
  EXPECT_TRUE(kept->Metadata().HasValue("b"));
  // Only the metadata is replaced. The type still comes from the wrapped file, as the last check
  // shows.
  FilePtr alone = SetFileMetadata(f, MetadataMap{{"b", 2}}, false);
  EXPECT_FALSE(alone->Metadata().HasValue("a"));
  EXPECT_TRUE(alone->Metadata().HasValue("b"));
  EXPECT_EQ(alone->FileType(), FileTypeFile);
}

TEST(FileTest, SetFileRevisionHidesTheExpectedRevision) {
  FilePtr f = NewFile()->WithExpectedRevision("x");
  // The second argument is the current revision and the third the expected one. An absent expected
  // revision replaces the file's "x" and does not fall back to it, unlike the current revision,
  // which does fall back.
  FilePtr w = SetFileRevision(f, std::nullopt, std::nullopt);
  EXPECT_EQ(w->ExpectedRevision(), std::nullopt);
  EXPECT_EQ(SetFileRevision(f, std::nullopt, "*")->ExpectedRevision(), "*");
}

TEST(FileTest, MergeFiles) {
  FilePtr dir = NewDirectory();
  FilePtr file = NewFile();
  // Files of different types are not combined: the overlay is returned as it is. A null on either
  // side gives the other file.
  EXPECT_EQ(MergeFiles(dir, file), file);
  EXPECT_EQ(MergeFiles(file, nullptr), file);
  EXPECT_EQ(MergeFiles(nullptr, file), file);

  FilePtr base = NewFile()
                     ->WithContents(std::string("old"))
                     ->WithExpectedRevision("b")
                     ->WithMetadataKey("a", 1)
                     ->WithMetadataKey("both", std::string("base"));
  FilePtr overlay = NewFile()->WithMetadataKey("both", std::string("overlay"));
  FilePtr m = MergeFiles(base, overlay);
  // Two files of one type give a new object that takes each property from the overlay when it has
  // one, and otherwise from the base.
  EXPECT_NE(m, base);
  EXPECT_NE(m, overlay);
  EXPECT_EQ(m->Contents(), base->Contents());  // the overlay has none
  EXPECT_EQ(m->ExpectedRevision(), "b");
  // Both files hold "both", so this shows the overlay's metadata lying above the base's, while "a"
  // still shows through from below.
  EXPECT_EQ(m->Metadata().GetString("both"), "overlay");
  EXPECT_TRUE(m->Metadata().HasValue("a"));

  FilePtr newer = NewFile()->WithContents(std::string("new"))->WithExpectedRevision("o");
  FilePtr m2 = MergeFiles(base, newer);
  // An overlay that has contents and an expected revision of its own hides both of the base's.
  EXPECT_EQ(m2->Contents(), newer->Contents());
  EXPECT_EQ(m2->ExpectedRevision(), "o");
  // The overlay has no metadata: the base's chain.
  EXPECT_EQ(m2->Metadata().Data(), base->Metadata().Data());
}

TEST(FileTest, MatchRevisions) {
  using O = std::optional<std::string>;
  struct Case {
    O expected, current;
    bool want;
  };
  // Each row is expected, current, result. No expectation accepts everything. "*" accepts an
  // unknown revision and "r", but not an empty one. An expected "" accepts only a known empty
  // revision, so an absent one fails. Other texts must match exactly, so "r" differs from "R".
  const Case cases[] = {
      {O(), O(), true},          {O(), O("x"), true},      {O("*"), O(), true},
      {O("*"), O(""), false},    {O("*"), O("r"), true},   {O(""), O(""), true},
      {O(""), O(), false},       {O(""), O("r"), false},   {O("r"), O("r"), true},
      {O("r"), O("R"), false},   {O("r"), O(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchRevisions(c.expected, c.current), c.want)
        << c.expected.value_or("<none>") << " vs " << c.current.value_or("<none>");
  }
}

TEST(FileTest, InvalidTypeErrorIsFoundByKind) {
  // The typed error is wrapped in another message first, to show that As looks through the
  // wrapping.
  Error e = Errorf("read: %w", NewInvalidTypeError("not a json"));
  const auto* p = As<InvalidTypeError>(e);
  ASSERT_NE(p, nullptr);
  // The payload keeps its own text, without the "read: " that the outer error puts in front.
  EXPECT_EQ(p->msg, "not a json");
  EXPECT_EQ(NewInvalidTypeError("not a json").Message(), "not a json");
}

}  // namespace
}  // namespace tarqo::fs

namespace tarqo::fs {
namespace {

// Contents whose retrieval fails.
class failingContents : public FileContents {
 public:
  // The error text is distinctive so that the accessor test can tell it from a type error.
  Result<std::any> Retrieve(const Context&) const override { return Error::New("unreachable"); }
};

// A file that reports a fixed current revision (or an error).
class revisedFile : public FileBuilder {
 public:
  revisedFile(fs::FileType t, Result<std::optional<std::string>> r) : FileBuilder(t), rev_(std::move(r)) {}
  // Replaces the builder's own answer. As the stored Result may hold a revision, no revision or an
  // error, one class covers the three cases of the merge test.
  Result<std::optional<std::string>> CurrentRevision(const Context&) const override { return rev_; }

 private:
  Result<std::optional<std::string>> rev_;
};

TEST(ContentsTest, Accessors) {
  Context ctx = Background();
  FilePtr bytes = NewFile()->WithContents(Bytes{'a', 'b', 'c'});
  FilePtr text = NewFile()->WithContents("abc");
  FilePtr none = NewFile();
  // This file does have a contents object, but its value is an empty any. It must read the same as
  // a file without contents.
  FilePtr null = NewFile()->WithContents(std::any());
  FilePtr number = NewFile()->WithContents(7);

  EXPECT_EQ(*StringContents(ctx, bytes), "abc");
  EXPECT_EQ(*StringContents(ctx, text), "abc");
  EXPECT_EQ(*BytesContents(ctx, bytes), (Bytes{'a', 'b', 'c'}));
  // The accessors are not symmetric: StringContents takes bytes as well as text, but BytesContents
  // refuses text.
  auto notBytes = BytesContents(ctx, text);
  ASSERT_FALSE(notBytes.ok());
  EXPECT_EQ(notBytes.error().Message(), "not a bytes array");
  EXPECT_NE(As<InvalidTypeError>(notBytes.error()), nullptr);
  // StringContents reports the same message for a number, although it accepts text too.
  EXPECT_EQ(StringContents(ctx, number).error().Message(), "not a bytes array");

  // No contents, a null value and a null file all mean "nothing there": the call succeeds and the
  // optional inside is empty.
  for (const FilePtr& f : {none, null, FilePtr()}) {
    auto s = StringContents(ctx, f);
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE(s->has_value());
    auto b = BytesContents(ctx, f);
    ASSERT_TRUE(b.ok());
    EXPECT_FALSE(b->has_value());
  }

  // Retrieval errors pass through unchanged.
  class withContents : public FileBuilder {
   public:
    withContents() : FileBuilder(FileTypeFile) {}
    std::shared_ptr<const FileContents> Contents() const override { return std::make_shared<failingContents>(); }
  };
  auto r = StringContents(ctx, std::make_shared<withContents>());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "unreachable");
}

TEST(MergedFileTest, CurrentRevisionPrefersTheOverlay) {
  Context ctx = Background();
  auto base = std::make_shared<revisedFile>(FileTypeFile, std::optional<std::string>("b"));
  auto with = std::make_shared<revisedFile>(FileTypeFile, std::optional<std::string>("o"));
  auto without = std::make_shared<revisedFile>(FileTypeFile, std::optional<std::string>());
  // Kept in a variable so that the last merge check can ask for this very error and not just for
  // its text.
  const Error boom = Error::New("boom");
  auto failing = std::make_shared<revisedFile>(FileTypeFile, boom);

  // The first star opens the Result, the second the optional inside it.
  EXPECT_EQ(**MergeFiles(base, with)->CurrentRevision(ctx), "o");
  EXPECT_EQ(**MergeFiles(base, without)->CurrentRevision(ctx), "b");
  // An error from the overlay is reported. Falling back to the base's "b" would hide that the
  // overlay's revision could not be read.
  EXPECT_TRUE(MergeFiles(base, failing)->CurrentRevision(ctx).error().SameAs(boom));

  // fileWithRevision: its own current revision, else the wrapped file's.
  EXPECT_EQ(**SetFileRevision(base, std::nullopt, std::nullopt)->CurrentRevision(ctx), "b");
  EXPECT_EQ(**SetFileRevision(base, "c", std::nullopt)->CurrentRevision(ctx), "c");
  // A plain builder file answers successfully with no revision, which differs from an error.
  EXPECT_FALSE(NewFile()->CurrentRevision(ctx)->has_value());
}

}  // namespace
}  // namespace tarqo::fs

namespace tarqo::fs {
namespace {

TEST(JsonTest, MetadataLookupsReadJsonStringsAndBooleans) {
  FileMetadata chain = NewFileMetadata(
      FileMetadata(), Layer({{"junction", json::String("vostrin")}, {"replace_contents", json::Bool(true)},
                             {"num", json::Float(1)}}));
  EXPECT_EQ(chain.JunctionType(), "vostrin");
  EXPECT_TRUE(chain.ReplaceContents());
  // JSON values are not converted between kinds: a number is not read as text, nor a string as a
  // boolean.
  EXPECT_EQ(chain.GetString("num"), std::nullopt);
  EXPECT_EQ(chain.GetBool("junction"), std::nullopt);
}

TEST(JsonTest, JsonObjectsDecodeIntoMaps) {
  // A layer whose data is a JSON object, as the storage keeps it.
  class jsonLayer : public Metadata {
   public:
    explicit jsonLayer(json::Object o) : o_(std::move(o)) {}
    // Hands over the whole object as one JSON value, so turning it into map entries is left to the
    // target.
    Error Unmarshal(UnmarshalTarget& target) const override { return target.Decode(std::any(o_)); }
    Error UnmarshalValue(std::string_view key, UnmarshalTarget& target) const override {
      json::Json v = o_.Value(key);
      // An absent JSON value tests false. Returning no error without touching the target keeps the
      // rule for missing keys.
      return v ? target.Decode(std::any(v)) : Error();
    }
    std::optional<std::any> Value(std::string_view key) const override {
      json::Json v = o_.Value(key);
      // An absent key must give nullopt and not an any that holds an absent value, since a value
      // held here would mask older layers.
      if (!v) return std::nullopt;
      return std::any(v);
    }

   private:
    json::Object o_;
  };
  FileMetadata older = NewFileMetadata(
      FileMetadata(), std::make_shared<jsonLayer>(json::NewObject({{"a", json::Float(1)}, {"b", json::String("x")}})));
  // A plain map lies over the JSON layer, so one decode has to join two representations.
  FileMetadata chain = NewFileMetadata(older, Layer({{"a", 2}}));
  std::any slot;
  AnyTarget target(&slot);
  ASSERT_FALSE(chain.Unmarshal(target));
  // This cast throws unless the slot holds a MetadataMap, so it also checks that the joined result
  // is a map and not the JSON object.
  const auto& m = std::any_cast<const MetadataMap&>(slot);
  EXPECT_EQ(std::any_cast<int>(m.at("a")), 2);
  // Values keep the form of their layer: "a" is an int from the map, "b" is still a JSON value.
  EXPECT_EQ(std::any_cast<json::Json>(m.at("b")).Text(), "x");
  EXPECT_EQ(chain.GetString("b"), "x");
}

// The committer record decodes the whole chain: newer layers win, times come
// as Time values, RFC 3339 texts or milliseconds since 1970.
TEST(FileMetadataTest, Committer) {
  // The last argument is in nanoseconds: 500000000 is half a second, which matches the ".5" in the
  // text form used below.
  const Time created = Time::DateUTC(2024, 5, 6, 7, 8, 9, 500000000);
  // Mixes plain strings, a JSON string and a Time value. "replace_contents" is not part of the
  // record and must not make decoding fail.
  FileMetadata older = NewFileMetadata(
      FileMetadata(), Layer({{"created_by", std::string("alice")},
                             {"created_through", json::String("ui")},
                             {"created_at", created},
                             {"last_modified_by", std::string("alice")},
                             {"replace_contents", true}}));
  // Overrides "last_modified_by" alone, so "bob" must win while the created fields come from
  // below. 1717657689123 milliseconds is 2024-06-06 07:08:09.123 UTC.
  FileMetadata chain = NewFileMetadata(older, Layer({{"last_modified_by", std::string("bob")},
                                                     {"last_modified_through", std::string("cli")},
                                                     {"last_modified_at", int64_t{1717657689123}}}));
  std::optional<apis::meta::v2::ObjectMeta> c = chain.Committer();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->CreatedBy, "alice");
  EXPECT_EQ(c->CreatedThrough, "ui");
  ASSERT_TRUE(c->CreatedAt);
  EXPECT_TRUE(c->CreatedAt->Equal(created));
  EXPECT_EQ(c->LastModifiedBy, "bob");
  EXPECT_EQ(c->LastModifiedThrough, "cli");
  ASSERT_TRUE(c->LastModifiedAt);
  EXPECT_EQ(c->LastModifiedAt->UnixMilli(), 1717657689123);

  FileMetadata texts = NewFileMetadata(FileMetadata(), Layer({{"created_at", std::string("2024-05-06T07:08:09.5Z")}}));
  c = texts.Committer();
  ASSERT_TRUE(c && c->CreatedAt);
  EXPECT_TRUE(c->CreatedAt->Equal(created));

  // No metadata: an empty record.
  c = FileMetadata().Committer();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, apis::meta::v2::ObjectMeta());

  // A value that does not fit its field: no record.
  EXPECT_FALSE(NewFileMetadata(FileMetadata(), Layer({{"created_at", std::string("yesterday")}})).Committer());
  // A number is not turned into text for a name field, so the whole record is refused.
  EXPECT_FALSE(NewFileMetadata(FileMetadata(), Layer({{"created_by", 7}})).Committer());
}

TEST(JsonTest, JsonContents) {
  Context ctx = Background();
  json::Json doc = json::NewObject({{"k", json::Bool(false)}});
  auto r = JsonContents(ctx, NewFile()->WithContents(doc));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->SameAs(doc));
  // JSON null is a value of its own. Only missing contents or an empty any read as absent, and
  // neither is an error.
  EXPECT_TRUE(JsonContents(ctx, NewFile()->WithContents(json::Null()))->IsNull());
  EXPECT_TRUE(JsonContents(ctx, NewFile())->IsAbsent());
  EXPECT_TRUE(JsonContents(ctx, NewFile()->WithContents(std::any()))->IsAbsent());
  // Text is not parsed, even when it spells valid JSON: the contents must already be a JSON value.
  auto text = JsonContents(ctx, NewFile()->WithContents("{}"));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(), "not a json");
  EXPECT_NE(As<InvalidTypeError>(text.error()), nullptr);
  // A JSON string is a JSON value, not text.
  EXPECT_EQ(StringContents(ctx, NewFile()->WithContents(json::String("s"))).error().Message(),
            "not a bytes array");
}

}  // namespace
}  // namespace tarqo::fs
