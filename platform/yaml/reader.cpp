// The reader into the JSON document model: the stream's events build the
// values as they come, with the YAML 1.1 rules of yaml.h.
#include <cstring>
#include <new>
#include <optional>
#include <unordered_map>

#include "json/arena.h"
#include "json/number.h"
#include "utils/sprintf.h"
#include "yaml/resolve.h"
#include "yaml/stream.h"
#include "yaml/yaml.h"

namespace tarqo::json::detail {
void SortEntries(ObjectMapNode* m);
}  // namespace tarqo::json::detail

namespace yaml {

namespace tj = tarqo::json;
using tarqo::Error;
using tarqo::Result;

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
constexpr size_t kArenaInput = 16 << 10;

Error Fail(Mark m, std::string_view what) {
  return tarqo::Errorf("yaml: line %d, column %d: %s", m.line + 1, m.column + 1, what);
}

// A value with its size once every alias in it is expanded.
struct Built {
  tj::Json value;
  int64_t size = 1;
  bool isText = false;  // a scalar read as text (for keys)
  bool isMergeKey = false;
};

std::optional<std::string> DecodeBase64(std::string_view in) {
  static const std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0, pad = 0;
  for (char c : in) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      pad++;
      continue;
    }
    if (pad) return std::nullopt;
    size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (pad > 2) return std::nullopt;
  return out;
}

class JsonBuilder final : public Builder {
 public:
  JsonBuilder(const ReadOptions& o, int64_t budget) : options_(o), budget_(budget) {}

  std::vector<tj::Json> docs;

  Error StartDocument(Mark) override {
    stack_.clear();
    values_.clear();
    anchors_.clear();
    root_.reset();
    return {};
  }
  Error EndDocument() override {
    docs.push_back(root_ ? std::move(root_->value) : tj::Null());
    root_.reset();
    return {};
  }

  Error Alias(std::string_view anchor, Mark m) override {
    auto it = anchors_.find(std::string(anchor));
    if (it == anchors_.end()) {
      for (const Frame& f : stack_) {
        if (f.anchor == anchor) return Fail(m, "an alias refers to a node that contains it");
      }
      return Fail(m, tarqo::Sprintf("unknown anchor '%s' referenced", anchor));
    }
    Built b = it->second;
    if (Error err = Spend(m, b.size)) return err;
    // Each use gets its own copy, so that changing one place changes no other.
    b.value = b.value.Clone(true);
    b.isMergeKey = false;
    return Finish(m, std::move(b), {}, /*counted=*/true);
  }

  Error Scalar(const ScalarEvent& e) override {
    // Most scalars in a key's place are texts: the key is taken straight
    // from the event, with no value made for it.
    if (!stack_.empty() && e.anchor.empty() && e.tag.empty() && !options_.textScalars) {
      Frame& p = stack_.back();
      if (p.isMap && !p.haveKey && e.value != "<<" &&
          (e.style != ScalarStyle::Plain || IsTextKey(e.value))) {
        if (Error err = Spend(e.mark, 1)) return err;
        p.size++;
        NoteKey(p, e.value, e.mark);
        values_.push_back(tj::String(e.value));
        p.keyIsMerge = false;
        p.haveKey = true;
        return {};
      }
    }
    Built b;
    if (Error err = ScalarValue(e, &b)) return err;
    return Finish(e.mark, std::move(b), e.anchor);
  }

  Error StartSequence(const CollectionEvent& e) override { return Open(e, false); }
  Error StartMapping(const CollectionEvent& e) override { return Open(e, true); }

  Error EndCollection() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Built b;
    b.size = f.size;
    const size_t n = values_.size() - f.base;
    if (!f.isMap) {
      auto* a = tj::detail::NewArraySliceNode(static_cast<uint32_t>(n));
      // The node's slots are zeroed; the handles move in as raw bytes and
      // the stack forgets them.
      MoveOut(f.base, a->buf->Items());
      a->len = static_cast<uint32_t>(n);
      b.value = tj::detail::Access::FromNode<tj::Json>(tj::detail::kArrayNode, a);
    } else if (f.merges.empty()) {
      auto* m = tj::detail::NewObjectMapNode(static_cast<uint32_t>(n / 2));
      MoveOut(f.base, m->entries);
      m->len = static_cast<uint32_t>(n / 2);
      tj::detail::SortEntries(m);
      b.value = tj::detail::Access::FromNode<tj::Json>(tj::detail::kObjectNode, m);
    } else {
      // Explicit members win over merged ones; earlier merged mappings over later ones.
      std::vector<std::pair<std::string, tj::File>> all;
      for (auto it = f.merges.rbegin(); it != f.merges.rend(); ++it) {
        it->AsObject().ForEach([&](std::string_view name, const tj::File& v) {
          all.emplace_back(std::string(name), v);
        });
      }
      for (size_t i = f.base; i + 1 < values_.size(); i += 2) {
        all.emplace_back(std::string(values_[i].AsJson().Text()), std::move(values_[i + 1]));
      }
      values_.resize(f.base);
      b.value = tj::NewObject(std::move(all));
    }
    return Finish(f.mark, std::move(b), f.anchor, /*counted=*/true);
  }

 private:
  struct Frame {
    bool isMap = false;
    std::string anchor;
    Mark mark;
    // Where its items, or its keys and values in turn, start on values_.
    size_t base = 0;
    std::vector<tj::Json> merges;  // mappings whose members this one takes over
    int64_t size = 1;
    bool haveKey = false;  // the key is on values_ (or is a merge key)
    bool keyIsMerge = false;
    // Only with ReadOptions::repeatedKeys: where the collection is, and the
    // line of each key met so far.
    std::string place;
    std::unordered_map<std::string, int> keyLines;
  };

  void NoteKey(Frame& p, std::string_view key, Mark m) {
    if (!options_.repeatedKeys) return;
    auto [it, fresh] = p.keyLines.emplace(std::string(key), m.line + 1);
    if (!fresh) options_.repeatedKeys->push_back(RepeatedKey{p.place, std::string(key), m.line + 1, it->second});
  }

  // The place of a collection opening in the innermost open one.
  std::string ChildPlace() const {
    if (stack_.empty()) return "";
    const Frame& p = stack_.back();
    if (!p.isMap) return tarqo::Sprintf("%s[%d]", p.place, values_.size() - p.base);
    std::string key = p.keyIsMerge ? "<<" : std::string(values_.back().AsJson().Text());
    return p.place.empty() ? key : p.place + "." + key;
  }

  // Moves the handles from `from` up into raw memory and forgets them.
  void MoveOut(size_t from, void* dst) {
    const size_t n = values_.size() - from;
    if (n) std::memcpy(dst, static_cast<const void*>(values_.data() + from), sizeof(tj::File) * n);
    for (size_t i = from; i < values_.size(); i++) new (&values_[i]) tj::File();
    values_.resize(from);
  }

  // A plain scalar that reads as a text (most keys start with a letter
  // that no other kind of scalar starts with).
  static bool IsTextKey(std::string_view v) {
    if (v.empty()) return false;
    const char c = v[0];
    const bool plainWord = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (plainWord && std::string_view("yYnNtTfFoO").find(c) == std::string_view::npos) return true;
    return detail::ResolvePlain(v).kind == detail::ScalarKind::String;
  }

  Error Spend(Mark m, int64_t n) {
    used_ += n;
    if (used_ > budget_) [[unlikely]] return OverBudget(m);
    return {};
  }

  [[gnu::noinline, gnu::cold]] Error OverBudget(Mark m) const {
    return Error::WithPayload(tarqo::Sprintf("yaml: line %d, column %d: the document expands to more than %d values",
                                             m.line + 1, m.column + 1, budget_),
                              TooManyValues{});
  }

  Error ScalarValue(const ScalarEvent& e, Built* b) {
    std::string_view t = e.tag;
    if (options_.textScalars) {
      const std::string_view v = e.value;
      const bool null = t.empty() && e.style == ScalarStyle::Plain &&
                        (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL");
      b->value = null ? tj::Null() : tj::String(v);
      b->isText = !null;
      return {};
    }
    if (t.empty()) {
      if (e.style != ScalarStyle::Plain) {
        b->value = tj::String(e.value);
        b->isText = true;
        return {};
      }
      if (Error err = Plain(e, std::string_view(), b)) return err;
      b->isMergeKey = e.value == "<<";
      return {};
    }
    if (t.substr(0, kTagPrefix.size()) == kTagPrefix) {
      t.remove_prefix(kTagPrefix.size());
      if (t == "int" || t == "float" || t == "bool" || t == "null") return Plain(e, t, b);
      if (t == "binary") {
        auto bytes = DecodeBase64(e.value);
        if (!bytes) return Fail(e.mark, "!!binary value is not base64");
        b->value = tj::String(*bytes);
        b->isText = true;
        return {};
      }
    }
    // "!", !!str, !!timestamp and tags of the document's own: the text as written.
    b->value = tj::String(e.value);
    b->isText = true;
    return {};
  }

  // A plain scalar, or one with a standard tag naming its kind.
  Error Plain(const ScalarEvent& e, std::string_view want, Built* b) {
    using detail::ScalarKind;
    detail::Resolved r = detail::ResolvePlain(e.value);
    if (!want.empty()) {
      const bool fits = (want == "int" && r.kind == ScalarKind::Int) ||
                        (want == "float" && (r.kind == ScalarKind::Int || r.kind == ScalarKind::Float)) ||
                        (want == "bool" && r.kind == ScalarKind::Bool) ||
                        (want == "null" && r.kind == ScalarKind::Null);
      if (!fits) return Fail(e.mark, tarqo::Sprintf("cannot read %q as !!%s", e.value, want));
    }
    switch (r.kind) {
      case ScalarKind::Null: b->value = tj::Null(); break;
      case ScalarKind::Bool: b->value = tj::Bool(r.boolValue); break;
      case ScalarKind::Int:
      case ScalarKind::Float:
        if (r.number.empty()) return Fail(e.mark, tarqo::Sprintf("the number %s has no JSON form", e.value));
        b->value = tj::Float(std::string_view(r.number));
        break;
      case ScalarKind::Timestamp:
      case ScalarKind::String:
        b->value = tj::String(e.value);
        b->isText = true;
        break;
    }
    return {};
  }

  Error Open(const CollectionEvent& e, bool isMap) {
    // With text keys only, a collection key is read whole, to be named in the refusal.
    if (!options_.textKeysOnly && !stack_.empty() && stack_.back().isMap && !stack_.back().haveKey) {
      return Fail(e.mark, "a mapping key is a sequence or a mapping");
    }
    if (Error err = Spend(e.mark, 1)) return err;
    std::string place;
    if (options_.repeatedKeys && (stack_.empty() || !stack_.back().isMap || stack_.back().haveKey)) {
      place = ChildPlace();
    }
    Frame& f = stack_.emplace_back();
    f.place = std::move(place);
    f.isMap = isMap;
    f.anchor = std::string(e.anchor);
    f.mark = e.mark;
    f.base = values_.size();
    return {};
  }

  // Places a finished value into its parent (or as the document).
  Error Finish(Mark m, Built b, std::string_view anchor, bool counted = false) {
    if (!counted) {
      if (Error err = Spend(m, 1)) return err;
    }
    if (!anchor.empty()) {
      Built kept = b;
      kept.isMergeKey = false;
      anchors_[std::string(anchor)] = std::move(kept);
    }
    if (stack_.empty()) {
      root_ = std::move(b);
      return {};
    }
    Frame& p = stack_.back();
    p.size += b.size;
    if (!p.isMap) {
      values_.push_back(std::move(b.value));
      return {};
    }
    if (!p.haveKey) {
      p.keyIsMerge = b.isMergeKey;
      p.haveKey = true;
      if (p.keyIsMerge) return {};
      if (b.isText) {
        NoteKey(p, b.value.Text(), m);
        values_.push_back(std::move(b.value));
        return {};
      }
      std::string key;
      if (Error err = KeyText(m, b, &key)) return err;
      NoteKey(p, key, m);
      values_.push_back(tj::String(key));
      return {};
    }
    p.haveKey = false;
    if (p.keyIsMerge) return AddMerge(m, p, b.value);
    values_.push_back(std::move(b.value));
    return {};
  }

  Error AddMerge(Mark m, Frame& p, const tj::Json& v) {
    if (v.IsObject()) {
      p.merges.push_back(v);
      return {};
    }
    if (v.IsArray()) {
      bool ok = true;
      v.AsArray().ForEach([&](int64_t, const tj::File& e) {
        if (!e.AsJson().IsObject()) ok = false;
      });
      if (ok) {
        v.AsArray().ForEach([&](int64_t, const tj::File& e) { p.merges.push_back(e.AsJson()); });
        return {};
      }
    }
    return Fail(m, "a merge key (<<) needs a mapping or a list of mappings");
  }

  Error KeyText(Mark m, const Built& b, std::string* out) {
    const tj::Json& v = b.value;
    if (b.isText) {
      *out = std::string(v.Text());
      return {};
    }
    if (options_.textKeysOnly) {
      std::string key = v.IsNull() ? "<nil>" : v.IsBool() ? (v.BoolValue() ? "true" : "false")
                        : v.IsArray() || v.IsObject() ? v.MarshalJSON() : std::string(v.Text());
      return Error::WithPayload(tarqo::Sprintf("yaml: line %d, column %d: ", m.line + 1, m.column + 1) +
                                    "a mapping key is not a text",
                                NonTextKey{key});
    }
    if (v.IsArray() || v.IsObject()) return Fail(m, "a mapping key is a sequence or a mapping");
    if (v.IsNull()) return Fail(m, "a mapping key is null");
    *out = v.IsBool() ? (v.BoolValue() ? "true" : "false") : std::string(v.Text());
    return {};
  }

  const ReadOptions& options_;
  const int64_t budget_;
  int64_t used_ = 0;
  std::vector<Frame> stack_;
  // The items and members of the open collections, innermost last.
  std::vector<tj::File> values_;
  std::unordered_map<std::string, Built> anchors_;
  std::optional<Built> root_;
};

// Reads documents until `max` have been read (or the input ends).
Result<std::vector<tj::Json>> Read(std::string_view text, const ReadOptions& o, size_t max) {
  const int64_t budget = o.maxValues > 0 ? o.maxValues : 1000000 + 20 * static_cast<int64_t>(text.size());
  JsonBuilder b(o, budget);
  StreamOptions so;
  so.maxDocuments = max;
  // Deeper than any file of ours; the values' own walks recurse.
  so.maxDepth = 1000;
  // Large streams build their nodes in arena chunks, as the JSON reader
  // does; a small document kept for long should not hold a whole chunk.
  std::optional<tj::detail::Arena> arena;
  std::optional<tj::detail::ArenaScope> scope;
  if (text.size() >= kArenaInput) {
    arena.emplace();
    scope.emplace(&*arena);
  }
  if (Error err = Stream(text, b, so)) return err;
  return std::move(b.docs);
}

}  // namespace

Result<tj::Json> Parse(std::string_view text, const ReadOptions& options) {
  TARQO_ASSIGN_OR_RETURN(std::vector<tj::Json> docs, Read(text, options, 1));
  if (docs.empty()) return tj::Null();
  return docs.front();
}

Result<std::vector<tj::Json>> ParseAll(std::string_view text, const ReadOptions& options) {
  return Read(text, options, SIZE_MAX);
}

}  // namespace yaml
