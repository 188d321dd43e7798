/*
 * Pins down the text, JSON and equality rules of the commit-log value types, and which metric
 * families reach the process-wide registry. The values are built by hand, with no log or
 * transaction involved. Encoded JSON is compared whole, so a changed field order, name or default
 * fails here. Only the metrics case depends on state outside itself, and it creates that state
 * first, so the cases can run in any order.
 */
#include "storage/commitlog/commitlog.h"

#include <gtest/gtest.h>

#include "json/record.h"
#include "metrics/metrics.h"
#include "nethttp/url.h"
#include "storage/commitlog/metrics.h"
#include "utils/sprintf.h"

namespace tarqo::commitlog {
namespace {

TEST(ObjectId, ParsesAndPrints) {
  const std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  ObjectId id;
  ASSERT_FALSE(id.UnmarshalText(upper));
  std::string lower = upper;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(id.String(), lower);
  EXPECT_EQ(*MarshalJSON(id), "\"" + lower + "\"");

  ObjectId back;
  ASSERT_FALSE(UnmarshalJSON("\"" + lower + "\"", back));
  EXPECT_EQ(back, id);
  // Valid JSON, but a number where a string of digits is required.
  EXPECT_TRUE(UnmarshalJSON("42", back));

  // One digit short (63), one too many (65), and the right length ending in a g that is no hex
  // digit, so the length rule and the digit rule are each tried alone.
  for (const std::string& bad : {upper.substr(1), upper + "0", upper.substr(1) + "g"}) {
    ObjectId keep = id;
    Error err = keep.UnmarshalText(bad);
    EXPECT_EQ(err.Message(), "commitlog: invalid object identifier: " + bad);
    EXPECT_EQ(keep, id) << "a failed parse leaves the id";
  }
  CommitId c;
  ASSERT_FALSE(c.UnmarshalText(lower));
  EXPECT_EQ(c.ObjectId(), id);
  EXPECT_TRUE(Equal(std::optional<CommitId>(), std::optional<CommitId>()));
  EXPECT_FALSE(Equal(std::optional<CommitId>(c), std::optional<CommitId>()));
  EXPECT_TRUE(Equal(std::optional<CommitId>(c), std::optional<CommitId>(c)));
  // XXH64 of 32 zero bytes with seed 0.
  EXPECT_EQ(static_cast<uint64_t>(ObjectId().Hash()), 0xf6e9be5d70632cf5ULL);
}

TEST(MetaImpl, DependsAndText) {
  metaImpl m;
  m.Seq = 3;
  m.Ts = 1'500'000'000'123'000'000;
  EXPECT_EQ(m.DependsOn(), std::make_pair(int64_t(-1), false));
  // A Depends of -1 prints as empty brackets, while the JSON form further down still writes it as
  // -1.
  EXPECT_NE(m.String().find("depends on = [], time = "), std::string::npos) << m.String();
  metaImpl d = m;
  d.Depends = 2;
  EXPECT_EQ(d.DependsOn(), std::make_pair(int64_t(2), true));
  EXPECT_NE(d.String().find("object: seq = 3, id = 0000"), std::string::npos);
  EXPECT_NE(d.String().find("depends on = [2]"), std::string::npos);
  EXPECT_TRUE(m.Equal(&m));
  EXPECT_FALSE(m.Equal(&d));
  EXPECT_FALSE(m.Equal(nullptr));
  EXPECT_EQ(*json::Encode(m),
            R"({"seq":3,"id":"0000000000000000000000000000000000000000000000000000000000000000","depends":-1,"timestamp":1500000000123000000})");
}

TEST(Resolution, NeverShowsTheSecret) {
  Resolution r;
  r.Log = "l";
  r.Secret = "hunter2";
  r.Url = std::make_shared<nethttp::URL>(*nethttp::ParseURL("s3://bucket/key"));
  EXPECT_EQ(r.String(), "log: l, meta: <nil>, url: s3://bucket/key, secret: *****");
  std::string text = *MarshalJSON(r);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text,
            R"({"Log":"l","Meta":null,"Url":"s3://bucket/key","Secret":"","Attributes":null,"Invalidated":0,"Dependant":0})");
  Resolution back;
  ASSERT_FALSE(UnmarshalJSON(text, back));
  EXPECT_EQ(back.Url->String(), "s3://bucket/key");
  // %zz is not a valid percent escape, so the URL's parse error has to come out of UnmarshalJSON.
  EXPECT_TRUE(UnmarshalJSON(R"({"Url":"%zz"})", back));
  // Without a secret the mask goes too, so the text still tells a set secret from an unset one.
  r.Secret.clear();
  EXPECT_EQ(r.String(), "log: l, meta: <nil>, url: s3://bucket/key, secret: ");
}

TEST(RevisionHolder, TextTimestampAndEquality) {
  RevisionHolder none;
  EXPECT_EQ(none.String(), "revision -");
  EXPECT_TRUE(none.Timestamp().error());
  RevisionHolder revs{{{"a", 1}, {"b", 2}}, "", std::nullopt};
  EXPECT_EQ(revs.String(), "revision revisions [{a 1} {b 2}]");
  EXPECT_EQ(revs.Sequence("b"), std::make_pair(int64_t(2), true));
  EXPECT_EQ(revs.Sequence("c"), std::make_pair(int64_t(-1), false));
  Time t = Time::DateUTC(2024, 1, 2, 3, 4, 5);
  // With both set, the text shows the time, yet Timestamp fails, because a ref stops the position
  // from being a plain time.
  RevisionHolder both{{}, "HEAD", t};
  EXPECT_EQ(both.String(), "revision time " + t.String());
  EXPECT_EQ(both.Timestamp().error().Message(), "Unable to convert revision to timestamp");
  RevisionHolder at{{}, "", t};
  EXPECT_EQ(*at.Timestamp(), t);
  // The same instant expressed in the local zone: equality goes by the moment, not by the zone.
  EXPECT_TRUE(at.Equal(RevisionHolder{{}, "", t.Local()}));
  EXPECT_FALSE(at.Equal(none));
  EXPECT_EQ(HeadRevision().String(), "revision ref 'HEAD'");
  RevisionMeta meta{{{"a", 1, NewResolutionAttributes()}}, 0};
  EXPECT_TRUE(meta.Revision().Equal(RevisionHolder{{{"a", 1}}, "", std::nullopt}));
}

TEST(Attributes, AbsentDiffersFromEmpty) {
  ResolutionAttributes a = NewResolutionAttributes(), b = NewResolutionAttributes();
  EXPECT_TRUE(Equal(a, b));
  EXPECT_FALSE(Equal(a, ResolutionAttributes()));
  EXPECT_TRUE(Equal(ResolutionAttributes(), ResolutionAttributes()));
  (*a)["k"] = json::NewObject({{"x", json::Float(1)}});
  (*b)["k"] = json::NewObject({{"x", json::Float(1)}});
  // The two maps hold separately built objects, so this equality comes from content and not from
  // shared pointers.
  EXPECT_TRUE(Equal(a, b));
  (*b)["k"] = json::NewObject({{"x", json::Float(2)}});
  EXPECT_FALSE(Equal(a, b));
  EXPECT_EQ(*json::Encode(LogSeqAttributes{"l", 2, a}), R"({"l":"l","s":2,"a":{"k":{"x":1}}})");
}

TEST(Transient, FoundThroughWrapping) {
  EXPECT_TRUE(IsTransient(ErrConcurrentAppend()));
  EXPECT_TRUE(IsTransient(Errorf("write index: %w", Errorf("append: %w", ErrConcurrentAppend()))));
  // The same message in a fresh error is not transient: the check goes by the identity of
  // ErrConcurrentAppend, not by its text.
  EXPECT_FALSE(IsTransient(Error::New("commitlog: concurrent log append detected (retry)")));
  EXPECT_FALSE(IsTransient(Error()));
}

TEST(Metrics, PersistentCacheFamiliesRegistered) {
  (void)StorageMetrics();
  std::vector<std::string> names;
  for (const auto& f : metrics::Registry().Collect()) names.push_back(f.name);
  auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  EXPECT_TRUE(has("persistent_cache_objects"));
  EXPECT_TRUE(has("persistent_cache_max"));
  // Created in the unexposed registry, so a collection of the shared one must not list it.
  EXPECT_FALSE(has("storage_gc_logs"));
  EXPECT_FALSE(has("tarqo_orrim_commitlog_s3_read_total"));
  const auto& b = LatencyBuckets();
  ASSERT_EQ(b.size(), 11u);
  EXPECT_DOUBLE_EQ(b[0], 1);
  EXPECT_DOUBLE_EQ(b[2], 6.25);
  // The eleventh bound is 2.5 to the tenth power.
  EXPECT_DOUBLE_EQ(b[10], 9536.7431640625);
}

}  // namespace
}  // namespace tarqo::commitlog
