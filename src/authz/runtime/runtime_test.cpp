/*
 * Exercises the runtime from its pure functions outward: subjects taken from a principal, binding
 * subjects matched, roles worked out from bindings, then TenantRuntime's evaluation, caching and
 * waiting, and last the ARC cache alone. The tests play the loader themselves, through SetQuery,
 * SetRoleBindings and ReleaseInitializing. Eval is called without a release, since only readers of
 * the bindings wait for the first load. Small builders keep the case tables short, and captured
 * logs show what was skipped, which the returned values alone cannot.
 */
#include "authz/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "authz/runtime/arc.h"
#include "json/decode.h"
#include "json/record.h"
#include "log/testing/capture.h"
#include "security/testing/principal.h"

namespace tarqo::authz::runtime {
namespace {

using security::NewPrincipal;

// The text must be valid JSON with an object at the top, since the decoded result is dereferenced
// unchecked.
json::Object Claims(std::string_view text) { return json::DecodeText(text)->AsObject(); }

// Each subject as kind:id, or claim:idp/key=value.
std::vector<std::string> Texts(const std::vector<Subject>& subjects) {
  std::vector<std::string> out;
  for (const auto& s : subjects) {
    // The presence of a claim config picks the form, not the kind, so a claim subject without one
    // prints as "claim:" with an empty id.
    if (s.ClaimConfig) {
      out.push_back(s.Kind + ":" + s.ClaimConfig->IdentityProvider + "/" + s.ClaimConfig->Key + "=" +
                    s.ClaimConfig->Value);
    } else {
      out.push_back(s.Kind + ":" + s.Id);
    }
  }
  return out;
}

RoleBindingConfig Binding(std::string kind, std::string id, std::string role, std::vector<Subject> subjects) {
  RoleBindingConfig b;
  b.RoleBindingParameters.ResourceFilter = {std::move(kind), std::move(id)};
  b.RoleBindingParameters.RoleId = std::move(role);
  b.RoleBindingParameters.Subjects = std::move(subjects);
  return b;
}

Subject User(std::string id) { return Subject{"user", std::move(id), std::nullopt}; }
// The provider comes last here so that it can be left out, but first in ClaimConfig; keep the two
// orders apart when changing either.
Subject Claim(std::string key, std::string value, std::string idp = "") {
  return Subject{"claim", "", ClaimConfig{std::move(idp), std::move(key), std::move(value)}};
}

TEST(Subjects, FromThePrincipal) {
  log::ScopedCapture logs(log::kDebug);
  struct Case {
    std::string name, user, claims;
    std::vector<std::string> want;
  };
  // " Alice " equals its user, so it becomes a normalised user. "access/t1" differs from "bob", so
  // it becomes a token without the prefix. In the last case only the texts a, b and x give claim
  // subjects; the numbers 7 and 5 give none.
  for (const Case& c : std::vector<Case>{
           {" Alice ", " Alice ", "{}", {"user:alice"}},
           {"access/t1", "bob", "{}", {"token:t1"}},
           {"t2", "bob", "{}", {"token:t2"}},
           {"t3", "", R"({"groups":["a","b",7],"team":"x","level":5})", {"token:t3", "claim:/groups=a", "claim:/groups=b", "claim:/team=x"}},
       }) {
    EXPECT_EQ(Texts(SubjectsFromPrincipal(Background(), NewPrincipal(c.name, c.user, Claims(c.claims)).get())),
              c.want)
        << c.name;
  }
  EXPECT_TRUE(SubjectsFromPrincipal(Background(), nullptr).empty());
  // A number as the whole value drops the claim level, while in groups only the element 7 is
  // dropped and its neighbours stay. Each skip is logged once.
  EXPECT_EQ(logs->Matching("Unsupported claim value type for principal t3, key level, value 5, type json.Number (skipping)").size(), 1u);
  EXPECT_EQ(logs->Matching("Unsupported claim value element type for principal t3, key groups, value 7").size(), 1u);

  // " Bob" and "bob " both normalise to "bob", so one user is left, and it moves behind the
  // others. The token keeps its spaces.
  EXPECT_EQ(Texts(NormalizeSubjectIds({User(" Bob"), Claim("g", "x"), User("bob "), Subject{"token", " T ", {}}})),
            (std::vector<std::string>{"claim:/g=x", "token: T ", "user:bob"}));
}

TEST(Subjects, BindingSubjectsMatch) {
  std::vector<Subject> binding{User("alice"), Subject{"token", "t1", {}}, Claim("groups", "*"),
                               Claim("team", "red", "idp1")};
  struct Case {
    Subject s;
    bool want;
  };
  // Ids are compared as they stand, so "Alice" misses "alice": callers must normalise first. A
  // claim naming no provider matches the idp1 binding, one naming idp2 does not, and a claim
  // subject without a config matches nothing.
  for (const Case& c : std::vector<Case>{
           {User("alice"), true},
           {User("Alice"), false},
           {Subject{"token", "t1", {}}, true},
           {Subject{"token", "alice", {}}, false},
           {Claim("groups", "anything"), true},
           {Claim("group", "a"), false},
           {Claim("team", "red"), true},
           {Claim("team", "red", "idp1"), true},
           {Claim("team", "red", "idp2"), false},
           {Claim("team", "blue", "idp1"), false},
           {Subject{"claim", "", std::nullopt}, false},
           {Subject{"other", "alice", {}}, false},
       }) {
    EXPECT_EQ(ContainsSubjectWildcard(binding, c.s.Kind, c.s.Id, c.s.ClaimConfig), c.want) << Texts({c.s})[0];
  }
}

TEST(Roles, BindingsApplyToTheObjectTheirFilterNames) {
  log::ScopedCapture logs(log::kInfo);
  std::vector<RoleBindingConfig> bindings{
      Binding("system", "abc", "owner", {User("alice")}),
      Binding("system", "abc", "viewer", {Claim("groups", "*")}),
      Binding("stack", "s1", "stack-owner", {User("alice")}),
      Binding("workspace", "default", "member", {User("alice")}),
      Binding("cluster", "c1", "admin", {User("alice")}),
  };
  std::vector<Subject> alice{User("alice")};
  actions::Metadata abc{{"system_id", json::String("abc")}, {"workspace_id", json::String("default")}};
  // The metadata names both a system and a workspace, so bindings of both kinds apply. "member"
  // comes first because roles are sorted, although the owner binding stands earlier in the list.
  EXPECT_EQ(rolesForSubjectsAndResource(Background(), alice, abc, bindings),
            (std::vector<RoleId>{"member", "owner"}));
  // No binding names bob; the viewer role comes from his groups claim, which the "*" value
  // accepts.
  EXPECT_EQ(rolesForSubjectsAndResource(Background(), {User("bob"), Claim("groups", "g")}, abc, bindings),
            std::vector<RoleId>{"viewer"});
  // The id must be a text equal to the filter's.
  EXPECT_TRUE(rolesForSubjectsAndResource(Background(), alice, {{"system_id", json::String("abcd")}}, bindings).empty());
  EXPECT_TRUE(rolesForSubjectsAndResource(Background(), alice, {{"stack_id", json::Float(1)}}, bindings).empty());
  EXPECT_EQ(rolesForSubjectsAndResource(Background(), alice, {{"stack_id", json::String("s1")}}, bindings),
            std::vector<RoleId>{"stack-owner"});
  // Once per subject asked about.
  EXPECT_EQ(logs->Matching("Unsupported resource filter for runtime").size(), 6u);
  // The vector type is spelled out because a bare {} would fit both overloads.
  EXPECT_TRUE(rolesForSubjectsAndResource(Background(), alice, abc, std::vector<RoleBindingConfig>{}).empty());
  EXPECT_EQ(logs->Matching("Rolebindings empty, cannot compute roles").size(), 1u);
}

// An owner may do anything and a viewer may only read. The default turns "no rule matched" into
// false instead of an undefined result.
constexpr const char* kPolicy = R"(package authz
default allow = false
allow { input.role_ids[_] == "owner" }
allow { input.api_descriptor.action == "read"; input.role_ids[_] == "viewer" }
)";

std::shared_ptr<const rego::PreparedEvalQuery> Prepare(const std::string& text) {
  auto pq = PrepareQuery({{"authz.rego", text}});
  EXPECT_TRUE(pq.ok()) << pq.error().Message();
  return *pq;
}

// Only roles and action vary, so two calls with the same arguments build inputs with equal
// contents, which the cache test relies on.
Input Ask(std::vector<std::string> roles, std::string action) {
  return Input{std::move(roles), actions::APIDescriptor{std::move(action), "systems", {}, ""}};
}

TEST(TenantRuntime, EvalAnswersThePolicy) {
  // Without a cache, each SetQuery below shows in the very next Eval.
  TenantRuntime rt("t1", nullptr, 0);
  EXPECT_EQ(rt.Eval(Background(), Ask({"owner"}, "read")).error().Message(),
            "Error evaluation policy data.authz.allow: the policy is not loaded");
  rt.SetQuery(Prepare(kPolicy));
  struct Case {
    std::vector<std::string> roles;
    std::string action;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{{"owner"}, "update", true},
                                         {{"viewer"}, "read", true},
                                         {{"viewer"}, "update", false},
                                         {{}, "read", false}}) {
    auto got = rt.Eval(Background(), Ask(c.roles, c.action));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.action;
  }
  rt.SetQuery(Prepare("package authz\nallow = \"yes\"\n"));
  EXPECT_EQ(rt.Eval(Background(), Ask({}, "read")).error().Message(),
            "Error evaluation policy data.authz.allow did not return boolean: yes");
  // This policy has no default, so with no roles allow is undefined; Eval must answer false rather
  // than an error.
  rt.SetQuery(Prepare("package authz\nallow { input.role_ids[_] == \"owner\" }\n"));
  EXPECT_FALSE(*rt.Eval(Background(), Ask({}, "read")));
}

TEST(TenantRuntime, TheCacheKeysByTheInputsContents) {
  TenantRuntime rt("t1", nullptr, 16);
  rt.SetQuery(Prepare(kPolicy));
  Input text = Ask({"owner"}, "update");
  text.APIDescriptor.Metadata["n"] = json::String("1");
  EXPECT_TRUE(*rt.Eval(Background(), Ask({"owner"}, "update")));
  EXPECT_TRUE(*rt.Eval(Background(), text));
  // A policy that denies everything: equal inputs still hit the cache,
  // inputs that only look alike do not.
  rt.SetQuery(Prepare("package authz\nallow = false\n"));
  // SetQuery leaves the cache as it is. From here on, true can only be a remembered answer and
  // false means the new policy ran.
  EXPECT_TRUE(*rt.Eval(Background(), Ask({"owner"}, "update")));
  EXPECT_TRUE(*rt.Eval(Background(), text));
  // The text "1" and the number 1 must give different keys, so the key has to keep the value's
  // type.
  Input number = text;
  number.APIDescriptor.Metadata["n"] = json::Float(1);
  EXPECT_FALSE(*rt.Eval(Background(), number));
  // "own" and "er" run together spell "owner"; the key must keep the borders between roles.
  EXPECT_FALSE(*rt.Eval(Background(), Ask({"own", "er"}, "update")));
  EXPECT_FALSE(*rt.Eval(Background(), Ask({"owner"}, "delete")));
}

TEST(TenantRuntime, RoleIdsWaitForTheFirstLoad) {
  TenantRuntime rt("t1", nullptr, 0);
  auto alice = NewPrincipal("alice", "alice");
  actions::Metadata abc{{"system_id", json::String("abc")}};

  // A reader whose context ends first uses what it found: nothing yet.
  auto [short_, cancel] = WithTimeout(Background(), 10 * Millisecond);
  // Nothing has been released yet, so this returns only once the 10 ms are over.
  EXPECT_TRUE(rt.RoleIds(short_, alice.get(), abc).empty());
  cancel();

  // Both threads touch done while the reader runs, so it is atomic; got is plain because it is
  // read only after the join.
  std::atomic<bool> done{false};
  std::vector<std::string> got;
  std::thread reader([&] {
    got = rt.RoleIds(Background(), alice.get(), abc);
    done = true;
  });
  // Gives the reader time to reach its wait. A slow start cannot fail the check, since a reader
  // that has not begun leaves done false too.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());
  // The bindings go in before the release; the other way round, the reader could wake and find
  // none.
  rt.SetRoleBindings({Binding("system", "abc", "owner", {User("alice")})});
  rt.ReleaseInitializing();
  reader.join();
  EXPECT_EQ(got, std::vector<std::string>{"owner"});
  rt.ReleaseInitializing();
  EXPECT_EQ(rt.RoleIds(Background(), alice.get(), abc), std::vector<std::string>{"owner"});
}

TEST(ARC, KeepsEntriesUsedAgainThroughAScan) {
  ARC<int, int> cache(4);
  for (int k : {1, 2}) cache.Add(k, k * 10);
  // Reading each key once marks it as used again, which is what protects it from the scan that
  // follows.
  for (int k : {1, 2}) EXPECT_EQ(cache.Get(k), std::optional<int>(k * 10));
  // Twenty keys added once each push out one another, not 1 and 2, so the oldest, 100, is gone and
  // the newest, 119, remains.
  for (int k = 100; k < 120; k++) cache.Add(k, k);
  EXPECT_EQ(cache.Len(), 4u);
  EXPECT_EQ(cache.Get(1), std::optional<int>(10));
  EXPECT_EQ(cache.Get(2), std::optional<int>(20));
  EXPECT_EQ(cache.Get(100), std::nullopt);
  EXPECT_EQ(cache.Get(119), std::optional<int>(119));
  // A key seen again after its eviction comes back as a frequent one.
  cache.Add(118, 1);
  // The cache is full, so this add must evict something to keep the length at 4, and must store 2
  // rather than bring back the old value 100.
  cache.Add(100, 2);
  EXPECT_EQ(cache.Len(), 4u);
  EXPECT_EQ(cache.Get(100), std::optional<int>(2));
}

}  // namespace
}  // namespace tarqo::authz::runtime
