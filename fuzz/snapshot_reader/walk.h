// A walk over stored values with a budget, so that hostile inputs (cycles,
// subtrees shared many times) cannot make a fuzz run slow. It writes the
// values' text as it goes; `complete` tells whether it saw everything.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "json/view.h"
#include "utils/testing/on_stack.h"

namespace fuzzwalk {

// Runs fn on a thread with a large stack: sanitizers make frames several
// times larger than in the product, and documents may nest 10000 deep.
inline void OnBigStack(const std::function<void()>& fn) { tarqo::testing::OnStack(size_t(512) << 20, fn); }

struct Walk {
  int budget = 20000;
  bool complete = true;
  // Member names unique and ascending, as every writer leaves them.
  bool canonical = true;
  std::string text;

  void Value(const tarqo::json::File& v, int depth) {
    using tarqo::json::Kind;
    if (--budget < 0 || depth > 200) {
      complete = false;
      return;
    }
    switch (v.kind()) {
      case Kind::Array: {
        tarqo::json::Array a = v.AsArray();
        int64_t n = a.Len();
        text += '[';
        for (int64_t i = 0; i < n && complete; i++) {
          if (i) text += ',';
          Value(a.At(i), depth + 1);
        }
        text += ']';
        return;
      }
      case Kind::Object: {
        tarqo::json::Object o = v.AsObject();
        text += '{';
        bool first = true;
        std::string last;
        o.ForEach([&](std::string_view name, const tarqo::json::File& m) {
          if (!complete) return false;
          if (!first && !(last < name)) canonical = false;
          last = name;
          if (!first) text += ',';
          first = false;
          text += tarqo::json::Quoted(name, tarqo::json::Escape::Document);
          text += ':';
          Value(m, depth + 1);
          return true;
        });
        // Lookups by name find what the listing gave, where names are in order.
        std::vector<std::string> names = o.Names();
        for (size_t i = 1; i < names.size(); i++) {
          if (!(names[i - 1] < names[i])) canonical = false;
        }
        if (canonical) {
          for (const std::string& name : names) {
            if (!o.valueImpl(name)) __builtin_trap();
          }
        }
        (void)o.valueImpl("zzz");
        (void)o.valueImpl("");
        text += '}';
        return;
      }
      default: text += v.MarshalJSON(); return;
    }
  }
};

// The same walk through json::View, which reads snapshot containers in place.
struct ViewWalk {
  int budget = 20000;
  bool complete = true;
  std::string text;

  void Value(const tarqo::json::View& v, int depth) {
    using tarqo::json::Kind;
    if (--budget < 0 || depth > 200) {
      complete = false;
      return;
    }
    switch (v.kind()) {
      case Kind::Array:
        text += '[';
        v.ForEachElement([&](int64_t i, const tarqo::json::View& e) {
          if (!complete) return false;
          if (i) text += ',';
          Value(e, depth + 1);
          return true;
        });
        text += ']';
        return;
      case Kind::Object: {
        text += '{';
        bool first = true;
        v.ForEachMember([&](std::string_view name, const tarqo::json::View& m) {
          if (!complete) return false;
          if (!first) text += ',';
          first = false;
          text += tarqo::json::Quoted(name, tarqo::json::Escape::Document);
          text += ':';
          Value(m, depth + 1);
          return true;
        });
        text += '}';
        return;
      }
      case Kind::Null: text += "null"; return;
      case Kind::Bool: text += v.BoolValue() ? "true" : "false"; return;
      case Kind::String: text += tarqo::json::String(std::string(v.Text())).MarshalJSON(); return;
      default: text += v.Text(); return;
    }
  }
};

}  // namespace fuzzwalk
