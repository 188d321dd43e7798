/*
 * Pins down how error trees are walked, searched, compared and joined, and how Result passes
 * errors on. The small payload types each exercise one capability that Error detects at compile
 * time: value equality, the lack of it, an own Is, and lookup through a base type. Object identity
 * is checked with SameAs, because two errors with the same text are still different errors. The
 * halving functions at the end drive the early-return macros.
 */
#include "utils/ferrors/ferrors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/ferrors/result.h"

namespace tarqo {
namespace {

std::vector<std::string> WalkOrder(const Error& err) {
  std::vector<std::string> seen;
  ferrors::Walk(err, [&](const Error& e) {
    seen.push_back(e.Message());
    return true;
  });
  return seen;
}

TEST(Walk, BreadthFirstSingleCauseBeforeList) {
  Error leaf = Error::New("leaf");
  Error list = Error::WithCauses("list", {Error::New("l1"), Error(), Error::Wrap("l2", leaf)});
  Error both = Error::WithPayload("both", 1, Error::New("single"));
  Error root = Error::Wrap("root", Error::WithCauses("mid", {both, list}));
  // both and list share a level, so both queues single before list queues l1 and l2; leaf sits one
  // level lower. The empty Error between l1 and l2 is skipped.
  EXPECT_EQ(WalkOrder(root), (std::vector<std::string>{"root", "mid", "both", "list", "single", "l1", "l2", "leaf"}));
  EXPECT_TRUE(WalkOrder(Error()).empty());

  // Reachable along two paths: visited twice. The visitor can stop the walk.
  Error shared = Error::New("shared");
  Error twice = Error::WithCauses("twice", {shared, Error::Wrap("w", shared)});
  EXPECT_EQ(WalkOrder(twice), (std::vector<std::string>{"twice", "shared", "w", "shared"}));
  int visits = 0;
  // Gives true on the first visit and false on the second, so two of the four visits take place.
  ferrors::Walk(twice, [&](const Error&) { return ++visits < 2; });
  EXPECT_EQ(visits, 2);
}

struct Code {
  int code;
  // Makes the type equality comparable, which is what gives its payloads an equal function.
  bool operator==(const Code&) const = default;
};

// Not comparable: only the same error matches in Is.
struct Opaque {
  // The vector has its own ==, but the struct around it declares none, so equal stays null.
  std::vector<int> data;
};

// Matches any target whose text starts with "timeout".
struct Timeoutish {
  // With position 0, rfind can match only at the start, which makes this a prefix test.
  bool Is(const Error& target) const { return target.Message().rfind("timeout", 0) == 0; }
};

struct StatusCarrier {
  virtual ~StatusCarrier() = default;
  virtual int Status() const = 0;
};
// Inheriting is not enough for As<StatusCarrier>; the base must also be listed in AsTypes.
struct HttpFailure : StatusCarrier {
  using AsTypes = std::tuple<StatusCarrier>;
  int status = 0;
  explicit HttpFailure(int s) : status(s) {}
  int Status() const override { return status; }
};

TEST(Is, NullsAndIdentity) {
  Error e = Error::New("e");
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(Error(), e));
  EXPECT_FALSE(Is(e, Error()));
  EXPECT_TRUE(DirectIs(Error(), Error()));
  EXPECT_FALSE(DirectIs(e, Error()));
  EXPECT_TRUE(Is(e, e));
  EXPECT_FALSE(Is(e, Error::New("e")));  // same text, other error
}

TEST(Is, SearchesSingleListedAndWrappedCauses) {
  Error sentinel = Error::New("sentinel");
  const Error trees[] = {
      Error::Wrap("outer: sentinel", sentinel),
      Error::WithCauses("list", {Error::New("x"), Error::Wrap("y", sentinel)}),
      Append(Error::New("a"), Error::Wrap("b", Error::Wrap("c", sentinel))),
      Error::WithPayload("payload", Code{1}, sentinel),
  };
  // Each tree holds the sentinel below its root, so the walking Is finds it while DirectIs, which
  // looks at the root alone, does not.
  for (const auto& t : trees) {
    EXPECT_TRUE(Is(t, sentinel)) << t.Message();
    EXPECT_FALSE(DirectIs(t, sentinel)) << t.Message();
  }
  // Comparable payloads compare by value, others by identity.
  Error typed = Error::Wrap("w", Error::WithPayload("code 7", Code{7}));
  // Only the payloads are compared: 7 equals 7 although the texts differ.
  EXPECT_TRUE(Is(typed, Error::WithPayload("other text", Code{7})));
  EXPECT_FALSE(Is(typed, Error::WithPayload("code 8", Code{8})));
  Error opaque = Error::WithPayload("o", Opaque{{1}});
  EXPECT_FALSE(Is(opaque, Error::WithPayload("o", Opaque{{1}})));
  EXPECT_TRUE(Is(Error::Wrap("w", opaque), opaque));
  // The payload's own Is.
  Error own = Error::Wrap("w", Error::WithPayload("t", Timeoutish{}));
  EXPECT_TRUE(Is(own, Error::New("timeout after 5s")));
  EXPECT_FALSE(Is(own, Error::New("refused")));
}

TEST(Is, CloudRequestFailuresMatchByCodeAndStatus) {
  Error a = ferrors::NewRequestFailure("ConditionalCheckFailedException", "first", 400, "r1");
  Error b = ferrors::NewRequestFailure("ConditionalCheckFailedException", "second", 400, "r2");
  Error c = ferrors::NewRequestFailure("ConditionalCheckFailedException", "first", 500, "r1");
  EXPECT_EQ(a.Message(), "ConditionalCheckFailedException: first\n\tstatus code: 400, request id: r1");
  EXPECT_TRUE(Is(a, b));
  // RequestFailure has no ==, so DirectIs falls back to identity; the code and status rule belongs
  // to Is alone.
  EXPECT_FALSE(DirectIs(a, b));
  EXPECT_FALSE(Is(a, c));
  // Found along both chains, however deep; only the first on each counts.
  Error wrappedA = Error::Wrap("put failed", Error::WithCauses("x", {Error::New("y"), a}));
  Error wrappedB = Error::Wrap("expected", Error::Wrap("z", b));
  EXPECT_TRUE(Is(wrappedA, wrappedB));
  Error firstIsC = Error::WithCauses("two", {c, b});
  // The target's first failure is c with status 500, which differs from 400; b, although it would
  // match, is not considered.
  EXPECT_FALSE(Is(a, firstIsC));
  Error withCause = ferrors::NewRequestFailure("Throttling", "slow down", 429, "r3", Error::New("eof"));
  EXPECT_EQ(withCause.Message(), "Throttling: slow down\n\tstatus code: 429, request id: r3\ncaused by: eof");
}

TEST(As, FindsTheFirstPayloadOfAKind) {
  Error typed = Error::WithPayload("code 7", Code{7});
  Error list = Error::WithCauses("list", {Error::New("x"), Error::Wrap("y", typed)});
  ASSERT_NE(As<Code>(list), nullptr);
  EXPECT_EQ(As<Code>(list)->code, 7);
  // The result is the node that carries the payload, not the wrapper "y" above it.
  EXPECT_TRUE(AsError<Code>(list).SameAs(typed));
  EXPECT_EQ(DirectAs<Code>(list), nullptr);
  EXPECT_NE(DirectAs<Code>(typed), nullptr);
  EXPECT_EQ(As<Code>(Error()), nullptr);
  EXPECT_EQ(As<Opaque>(list), nullptr);
  // Breadth-first: the shallower payload wins.
  Error deep = Error::WithCauses("d", {Error::Wrap("a", Error::WithPayload("1", Code{1})), Error::WithPayload("2", Code{2})});
  // Code{2} lies one level below the root and Code{1} two, so the walk reaches 2 first even though
  // 1 is listed earlier.
  EXPECT_EQ(As<Code>(deep)->code, 2);
  // A payload found through a type it declares (an interface it implements).
  Error http = Error::Wrap("get failed", Error::WithPayload("404", HttpFailure(404)));
  const StatusCarrier* sc = As<StatusCarrier>(http);
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->Status(), 404);
  EXPECT_NE(As<HttpFailure>(http), nullptr);
}

TEST(Append, JoinsAndFlattens) {
  Error e0 = Error::New("z"), e1 = Error::New("a"), e2 = Error::New("b"), e3 = Error::New("c");
  EXPECT_FALSE(Append(Error(), {}));
  EXPECT_FALSE(Append(Error(), Error()));
  EXPECT_TRUE(Append(Error(), e1).SameAs(e1));
  EXPECT_TRUE(Append(e1, Error()).SameAs(e1));
  Error m = Append(e1, e2);
  EXPECT_EQ(m.Message(), "2 errors occurred:\n\t* a\n\t* b");
  // m contributes its two entries rather than itself, giving three in all instead of a nested
  // list.
  Error m3 = Append(m, e3);
  EXPECT_EQ(m3.Message(), "3 errors occurred:\n\t* a\n\t* b\n\t* c");
  EXPECT_EQ(ferrors::ListErrors(m3).size(), 3u);
  Error flat = Append(e0, m3);
  auto entries = ferrors::ListErrors(flat);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_TRUE(entries[0].SameAs(e0));
  EXPECT_TRUE(entries[3].SameAs(e3));
  EXPECT_TRUE(Is(flat, e2));
  // The empty third argument is dropped and not counted, so four arguments give three entries.
  EXPECT_EQ(Append(e0, e1, Error(), e2).Message(), "3 errors occurred:\n\t* z\n\t* a\n\t* b");
  // A hand-made multi-error of one entry prints that entry.
  EXPECT_EQ(Error::MakeMulti({e1}).Message(), "a");
}

TEST(Append, ListsOfErrorsFlattenPlainCauseListsDoNot) {
  Error batch = Error::WithErrorList("batch", {Error::New("p"), Error::New("q")});
  Error joined = Error::WithCauses("joined", {Error::New("r"), Error::New("s")});
  EXPECT_EQ(ferrors::ListErrors(batch).size(), 2u);
  EXPECT_EQ(ferrors::ListErrors(joined).size(), 1u);
  EXPECT_EQ(ferrors::ListErrors(Error()).size(), 0u);
  // batch opens into p and q, while joined stays one entry under its own text: 2 + 1 = 3.
  EXPECT_EQ(Append(batch, joined).Message(), "3 errors occurred:\n\t* p\n\t* q\n\t* joined");
}

Result<int> Half(int v) {
  if (v % 2) return Error::New("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  // Expands to several statements and declares h in this scope, so it cannot serve as the body of
  // an unbraced if.
  TARQO_ASSIGN_OR_RETURN(int h, Half(v));
  return Half(h);
}

Error Check(int v) {
  // Only the error matters here; the halved value is discarded.
  TARQO_RETURN_IF_ERROR(Half(v));
  return {};
}

TEST(Result, PropagatesErrors) {
  EXPECT_EQ(*Quarter(8), 2);
  // 6 halves to 3, and the second Half then fails, so this error comes from the final return and
  // not from the macro.
  EXPECT_EQ(Quarter(6).error().Message(), "odd");
  EXPECT_FALSE(Check(2));
  EXPECT_EQ(Check(3).Message(), "odd");
  EXPECT_EQ(Half(3).value_or(-1), -1);
}

}  // namespace
}  // namespace tarqo
