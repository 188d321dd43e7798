/*
 * Checks PathMap, a trie keyed by segment paths, in two ways. Small hand-built maps pin down
 * single rules: whole-segment matching, node splits and merges, failed inserts, prefix deletion,
 * early stops of the walks, and cloning. A seeded random run then applies operations to a PathMap
 * and to a std::map ordered by Path, which serves as the model of the right results. In both parts
 * Verify inspects the inner shape and gives an empty string when it finds nothing wrong; it is
 * called after changes because a misshapen trie could still answer the next lookup correctly.
 */
#include "storage/namespace2/fs/pathmap/pathmap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "utils/ferrors/ferrors.h"

namespace tarqo::pathmap {
namespace {

using fs::NewPath;
using Keys = std::vector<std::pair<std::string, int>>;

// Gathers the entries in walk order with keys as text, so one comparison covers keys, values and
// order. The callback returns true to keep the walk going.
template <class V>
std::vector<std::pair<std::string, V>> WalkAll(const PathMap<V>& m) {
  std::vector<std::pair<std::string, V>> out;
  m.Walk([&](const Path& k, const V& v) {
    out.emplace_back(k.String(), v);
    return true;
  });
  return out;
}

TEST(PathMapTest, EmptyPathIsAnOrdinaryKey) {
  auto m = PathMap<int>::New();
  EXPECT_FALSE(m.Insert(Path(), 7));
  ASSERT_NE(m.Get(Path()), nullptr);
  EXPECT_EQ(*m.Get(Path()), 7);
  m.Insert(NewPath("x/y"), 1);
  std::vector<std::string> seen;
  // The empty path is a prefix of every path, so a walk toward q/r meets it although nothing is
  // stored under q.
  m.WalkPath(NewPath("q/r"), [&](const Path& k, const int&) {
    seen.push_back(k.String());
    return true;
  });
  EXPECT_EQ(seen, std::vector<std::string>{""});
  const auto* e = m.LongestPrefix(NewPath("x/z"));
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->key.empty());
  EXPECT_EQ(e->value, 7);
  EXPECT_EQ(m.Verify(), "");
}

TEST(PathMapTest, SegmentsMatchWhole) {
  PathMap<int> m;
  m.Insert(Path{"a"}, 1);
  m.Insert(Path{"a", "b"}, 2);
  m.Insert(Path{"a", "bc"}, 3);
  // bcd begins with the letters of bc, but segments compare as wholes, so the lookup falls back to
  // [a].
  const auto* e = m.LongestPrefix(Path{"a", "bcd"});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->key, (Path{"a"}));
  e = m.LongestPrefix(Path{"a", "b", "x"});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->value, 2);
  std::vector<std::string> seen;
  // [a, bc] must stay out: b is a prefix of the text bc, not a segment of that key.
  m.WalkPrefix(Path{"a", "b"}, [&](const Path& k, const int&) {
    seen.push_back(k.String());
    return true;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"a/b"});
  EXPECT_EQ(m.LongestPrefix(Path{"b"}), nullptr);
}

TEST(PathMapTest, SplitAndMergeKeepTheShape) {
  PathMap<int> m;
  m.Insert(Path{"a", "b", "c"}, 1);
  m.Insert(Path{"a", "b", "d"}, 2);
  EXPECT_EQ(m.Verify(), "");
  EXPECT_EQ(m.Len(), 2);
  // The second insert made the shared run [a, b] a branch point, which is a place in the trie but
  // no entry, so Get finds nothing there and Len counts two.
  EXPECT_EQ(m.Get(Path{"a", "b"}), nullptr);
  // [a, b] is a branch point without an entry: deleting it changes nothing.
  EXPECT_FALSE(m.Delete(Path{"a", "b"}));
  EXPECT_EQ(m.Len(), 2);
  EXPECT_EQ(m.Delete(Path{"a", "b", "d"}), 2);
  EXPECT_EQ(m.Verify(), "");
  EXPECT_EQ(m.Len(), 1);
  EXPECT_EQ(*m.Get(Path{"a", "b", "c"}), 1);

  // An entry at a split point holds one child and merges back on delete.
  m.Insert(Path{"a", "b"}, 3);
  EXPECT_EQ(m.Verify(), "");
  EXPECT_EQ(m.Delete(Path{"a", "b"}), 3);
  EXPECT_EQ(m.Verify(), "");
  EXPECT_EQ(WalkAll(m), (Keys{{"a/b/c", 1}}));
}

TEST(PathMapTest, InsertReplacesAndInsertFuncFailsCleanly) {
  PathMap<int> m;
  m.Insert(Path{"a", "b", "c"}, 1);
  EXPECT_EQ(m.Insert(Path{"a", "b", "c"}, 5), 1);
  EXPECT_EQ(m.Len(), 1);

  const Error boom = Error::New("boom");
  // Only the first path has an entry. The others would need a new entry inside the existing run, a
  // split after a, a new branch beside a, and a value at the root; a failing callback must leave
  // no trace of any of them.
  for (const Path& p : {Path{"a", "b", "c"}, Path{"a", "b"}, Path{"a", "x"}, Path{"z"}, Path()}) {
    bool sawExisting = false;
    auto r = m.InsertFunc(p, [&](const int* cur) -> Result<int> {
      sawExisting = cur != nullptr;
      return boom;
    });
    ASSERT_FALSE(r.ok()) << p.String();
    EXPECT_TRUE(Is(r.error(), boom));
    EXPECT_EQ(sawExisting, p.size() == 3);
    EXPECT_EQ(m.Len(), 1);
    EXPECT_EQ(m.Verify(), "");
    EXPECT_EQ(WalkAll(m), (Keys{{"a/b/c", 5}}));
  }

  int calls = 0;
  // On success the callback's value is stored and the result carries the one it replaced: 5 comes
  // back and 6 stays. One call matters, as a callback may have side effects.
  auto r = m.InsertFunc(Path{"a", "b", "c"}, [&](const int* cur) -> Result<int> {
    ++calls;
    return *cur + 1;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*m.Get(Path{"a", "b", "c"}), 6);
}

TEST(PathMapTest, DeleteIfKeepsEntryWhenConditionFails) {
  PathMap<int> m;
  m.Insert(Path{"a"}, 1);
  EXPECT_FALSE(m.DeleteIf(Path{"a"}, [](const int& v) { return v == 2; }));
  EXPECT_EQ(m.Len(), 1);
  // An empty std::function stands for no condition, so the entry goes whatever its value is.
  std::function<bool(const int&)> none;
  EXPECT_EQ(m.DeleteIf(Path{"a"}, none), 1);
  EXPECT_EQ(m.Len(), 0);
}

TEST(PathMapTest, DeletePrefix) {
  PathMap<int> m;
  m.Insert(Path{"a", "b", "c"}, 1);
  m.Insert(Path{"a", "b", "d"}, 2);
  m.Insert(Path{"ab"}, 3);
  // ab is a segment of its own and not below a, so it survives.
  EXPECT_EQ(m.DeletePrefix(Path{"a"}), 2);
  EXPECT_EQ(m.Verify(), "");
  EXPECT_EQ(WalkAll(m), (Keys{{"ab", 3}}));

  // A path ending inside a node's prefix removes that node's subtree.
  m.Insert(Path{"x", "y", "z", "1"}, 4);
  m.Insert(Path{"x", "y", "z", "2"}, 5);
  m.Insert(Path{"x", "q"}, 6);
  EXPECT_EQ(m.DeletePrefix(Path{"x", "y"}), 2);
  EXPECT_EQ(m.Verify(), "");
  EXPECT_EQ(m.DeletePrefix(Path{"x", "y"}), 0);
  // The path runs past the entry x/q, which is above it and therefore not removed.
  EXPECT_EQ(m.DeletePrefix(Path{"x", "q", "r"}), 0);

  // The empty prefix covers everything left, here ab and x/q, and the emptied map must still take
  // new entries.
  EXPECT_EQ(m.DeletePrefix(Path()), 2);
  EXPECT_EQ(m.Len(), 0);
  EXPECT_EQ(m.Verify(), "");
  m.Insert(Path{"n"}, 1);
  EXPECT_EQ(m.Len(), 1);
  EXPECT_EQ(m.Verify(), "");
}

TEST(PathMapTest, WalksStopWhenTheCallbackSaysSo) {
  PathMap<int> m;
  for (auto p : {"a", "a/b", "a/b/c", "a/b/c/d", "a/b/e", "b"}) m.Insert(NewPath(p), 0);
  int calls = 0;
  // The first call returns 1 < 1, which is false, so the walk has to end after one entry.
  m.Walk([&](const Path&, const int&) { return ++calls < 1; });
  EXPECT_EQ(calls, 1);

  // False above the path: nothing below is visited.
  std::vector<std::string> seen;
  // This walk visits the entries on the way to a/b and then those below it; the callback refuses
  // at a, the single one-segment key it meets.
  m.WalkPathPrefix(NewPath("a/b"), [&](const Path& k, const int&) {
    seen.push_back(k.String());
    return k.size() != 1;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"a"});

  seen.clear();
  m.WalkPathPrefix(NewPath("a/b"), [&](const Path& k, const int&) {
    seen.push_back(k.String());
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/d", "a/b/e"}));
}

TEST(PathMapTest, EmptySegmentsSortFirstAndToMapTexts) {
  PathMap<int> m;
  m.Insert(NewPath("a//b"), 1);
  m.Insert(NewPath("a/b"), 2);
  m.Insert(NewPath("a/\x01"), 3);
  // Order goes by segment, not by joined text: the empty segment precedes \x01, whereas as plain
  // strings a/\x01 would come before a//b, since \x01 is less than the slash.
  EXPECT_EQ(WalkAll(m), (Keys{{"a//b", 1}, {"a/\x01", 3}, {"a/b", 2}}));
  EXPECT_EQ(m.Verify(), "");

  PathMap<int> t;
  t.Insert(Path{"a", "b"}, 1);
  t.Insert(Path(), 2);
  t.Insert(Path{""}, 3);
  // Three entries give two texts, because [] and [""] both print as an empty string.
  auto tm = t.ToMap();
  EXPECT_EQ(tm.size(), 2u);
  EXPECT_EQ(tm["a/b"], 1);
  EXPECT_EQ(tm[""], 3);  // [""] comes after [] in key order and wins
}

TEST(PathMapTest, NewFromMapAndClone) {
  // a/b and /a/b/ name the same path, so three source keys make two entries. Which of the two
  // values stays is not asserted.
  std::map<std::string, int> src{{"a/b", 1}, {"/a/b/", 2}, {"c", 3}};
  auto m = PathMap<int>::NewFromMap(src);
  EXPECT_EQ(m.Len(), 2);
  EXPECT_NE(m.Get(Path{"a", "b"}), nullptr);
  EXPECT_EQ(PathMap<int>::NewFromMap(static_cast<const std::map<std::string, int>*>(nullptr)).Len(), 0);

  // Changes through the clone, by insert or through the pointer Get returns, must not show in m.
  auto c = m.Clone();
  c.Insert(Path{"d"}, 4);
  *c.Get(Path{"c"}) = 9;
  EXPECT_EQ(m.Len(), 2);
  EXPECT_EQ(*m.Get(Path{"c"}), 3);
  EXPECT_EQ(c.Verify(), "");
}

TEST(PathMapTest, ReferenceValuesAreShared) {
  // Cloning copies the shared_ptr, not the string it points to, so both maps refer to one object.
  auto obj = std::make_shared<std::string>("x");
  PathMap<std::shared_ptr<std::string>> m;
  m.Insert(Path{"a"}, obj);
  m.Insert(Path{"none"}, nullptr);
  auto c = m.Clone();
  EXPECT_EQ(c.Get(Path{"a"})->get(), obj.get());
  // A stored null is still an entry: Get returns a pointer to the null value, while a missing key
  // gives a null pointer.
  ASSERT_NE(c.Get(Path{"none"}), nullptr);
  EXPECT_EQ(*c.Get(Path{"none"}), nullptr);
}

// Random operation sequences against an ordered map, checking the trie's shape
// after every step.
class Oracle {
 public:
  // The seed fixes the whole sequence of operations, so a failing run can be repeated.
  explicit Oracle(uint32_t seed) : rng_(seed) {}

  Path RandomPath() {
    // Few, overlapping segments so that splits, merges and shared prefixes
    // happen often; long segments share their first 8 bytes.
    static const char* const kSegs[] = {"", "a", "b", "ab", "ba", "aaaaaaaab", "aaaaaaaac",
                                        "aaaaaaaa", "z"};
    std::vector<std::string> segs;
    // Zero to four segments; zero gives the empty path, so the root is exercised too.
    size_t n = rng_() % 5;
    for (size_t i = 0; i < n; ++i) {
      size_t k = rng_() % 10;
      // The explicit length 2 keeps the NUL byte, which makes this segment differ from a plain a.
      segs.push_back(k == 9 ? std::string("a\0", 2) : std::string(kSegs[k]));
    }
    return Path(segs);
  }

  // Applies one random operation to the trie and the same one to the model o, then compares. It
  // returns void because the ASSERT macros need that, and they leave just this function, so the
  // caller has to look for a failure itself.
  void Step(PathMap<int>& m, std::map<Path, int>& o) {
    Path p = RandomPath();
    int op = static_cast<int>(rng_() % 12);
    switch (op) {
      case 0:
      case 1:
      case 2: {
        int v = static_cast<int>(rng_() % 1000);
        auto prev = m.Insert(p, v);
        auto it = o.find(p);
        ASSERT_EQ(prev.has_value(), it != o.end());
        if (prev) {
          ASSERT_EQ(*prev, it->second);
        }
        o[p] = v;
        break;
      }
      case 3: {
        // When the callback fails, o stays as it is, and the length check below shows whether the
        // trie kept a stray entry.
        bool fail = rng_() % 2;
        auto r = m.InsertFunc(p, [&](const int* cur) -> Result<int> {
          if (fail) return Error::New("no");
          return cur ? *cur + 1 : 1;
        });
        auto it = o.find(p);
        if (fail) {
          ASSERT_FALSE(r.ok());
        } else {
          ASSERT_TRUE(r.ok());
          ASSERT_EQ(r->has_value(), it != o.end());
          o[p] = it != o.end() ? it->second + 1 : 1;
        }
        break;
      }
      case 4: {
        auto got = m.Delete(p);
        auto it = o.find(p);
        ASSERT_EQ(got.has_value(), it != o.end());
        if (it != o.end()) o.erase(it);
        break;
      }
      case 5: {
        auto got = m.DeleteIf(p, [](const int& v) { return v % 2 == 0; });
        auto it = o.find(p);
        bool expect = it != o.end() && it->second % 2 == 0;
        ASSERT_EQ(got.has_value(), expect);
        if (expect) o.erase(it);
        break;
      }
      case 6: {
        int64_t n = m.DeletePrefix(p);
        int64_t want = 0;
        for (auto it = o.begin(); it != o.end();) {
          // Contains(p) holds when p is a prefix of the key, the key p itself included.
          if (it->first.Contains(p)) {
            it = o.erase(it);
            ++want;
          } else {
            ++it;
          }
        }
        ASSERT_EQ(n, want);
        break;
      }
      case 7: {
        const int* v = m.Get(p);
        auto it = o.find(p);
        ASSERT_EQ(v != nullptr, it != o.end());
        if (v) {
          ASSERT_EQ(*v, it->second);
        }
        const auto* e = m.LongestPrefix(p);
        const std::pair<const Path, int>* want = nullptr;
        // Plain search for the longest key that is a prefix of p. Two prefixes of one path with
        // equal length are the same path, so there is no tie.
        for (const auto& kv : o) {
          if (p.Contains(kv.first) && (!want || kv.first.size() > want->first.size())) want = &kv;
        }
        ASSERT_EQ(e != nullptr, want != nullptr);
        if (e) {
          ASSERT_EQ(e->key, want->first);
          ASSERT_EQ(e->value, want->second);
        }
        break;
      }
      case 8:
        CheckWalks(m, o, p);
        break;
      case 9: {
        // The clone is independent and equal.
        PathMap<int> c = m.Clone();
        ASSERT_EQ(c.Verify(), "");
        // o is not updated for these changes, so any that leaked into m would show up as a
        // mismatch with the model.
        c.Insert(p, -1);
        c.DeletePrefix(RandomPath());
        ASSERT_EQ(c.Verify(), "");
        break;
      }
      default: {
        auto tm = m.ToMap();
        std::unordered_map<std::string, int> want;
        // Going through o in key order lets the later of two keys with the same text win, as ToMap
        // does.
        for (const auto& [k, v] : o) want.insert_or_assign(k.String(), v);
        ASSERT_EQ(tm, want);
        break;
      }
    }
    ASSERT_EQ(m.Verify(), "");
    ASSERT_EQ(m.Len(), static_cast<int64_t>(o.size()));
  }

  // Compares the four walks with filters over the ordered model. Vectors are compared, so order
  // and duplicates count as well as content.
  void CheckWalks(const PathMap<int>& m, const std::map<Path, int>& o, const Path& p) {
    using Seen = std::vector<std::pair<Path, int>>;
    auto collect = [](Seen* out) {
      return [out](const Path& k, const int& v) {
        out->emplace_back(k, v);
        return true;
      };
    };
    Seen all, pre, path, pathPre;
    m.Walk(collect(&all));
    m.WalkPrefix(p, collect(&pre));
    m.WalkPath(p, collect(&path));
    m.WalkPathPrefix(p, collect(&pathPre));
    Seen wAll, wPre, wPath, wPathPre;
    for (const auto& [k, v] : o) {
      wAll.emplace_back(k, v);
      if (k.Contains(p)) wPre.emplace_back(k, v);
      if (p.Contains(k)) wPath.emplace_back(k, v);
      // Both conditions hold for p itself, yet it is added once, so a walk that visited it twice
      // would fail.
      if (k.Contains(p) || p.Contains(k)) wPathPre.emplace_back(k, v);
    }
    ASSERT_EQ(all, wAll);
    ASSERT_EQ(pre, wPre);
    ASSERT_EQ(path, wPath);
    ASSERT_EQ(pathPre, wPathPre);
  }

 private:
  std::mt19937 rng_;
};

TEST(PathMapTest, RandomOperationsMatchAnOrderedMap) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    // Adds the seed to failure messages.
    SCOPED_TRACE(seed);
    Oracle oracle(seed);
    PathMap<int> m;
    std::map<Path, int> o;
    for (int i = 0; i < 1500; ++i) {
      oracle.Step(m, o);
      // A failed ASSERT has ended only Step; going on would compare a map and a model that already
      // differ.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tarqo::pathmap
