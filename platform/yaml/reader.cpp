// The YAML reader: yaml-cpp's event parser feeding a builder of document
// values. yaml-cpp throws; nothing escapes this file but Errors.
#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <cstring>
#include <map>
#include <optional>
#include <sstream>

#include "json/number.h"
#include "utils/sprintf.h"
#include "yaml/resolve.h"
#include "yaml/yaml.h"

namespace yaml {

namespace tj = tarqo::json;
using tarqo::Error;
using tarqo::Result;

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Ends the parse from inside a handler with an error of ours.
struct Abort {
  Error err;
};

[[noreturn]] void Fail(const YAML::Mark& m, std::string_view what) {
  if (m.is_null()) throw Abort{tarqo::Errorf("yaml: %s", what)};
  throw Abort{tarqo::Errorf("yaml: line %d, column %d: %s", m.line + 1, m.column + 1, what)};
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

// yaml-cpp writes the escapes \N and \_ as the single bytes 0x85 and 0xA0;
// a quoted text holds them only from there (the input is UTF-8).
std::string FixEscapes(const std::string& s) {
  if (s.find_first_of("\x85\xA0") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + 4);
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t w = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool valid = w > 0 && i + w <= s.size();
    for (size_t k = 1; valid && k < w; k++) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (!valid && (c == 0x85 || c == 0xA0)) {
      out.push_back('\xC2');
      out.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    if (!valid) w = 1;
    out.append(s, i, w);
    i += w;
  }
  return out;
}

// The start offsets of the lines of a text.
std::vector<size_t> LineStarts(std::string_view text) {
  std::vector<size_t> starts = {0};
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  return starts;
}

// True when a document that starts on line `line` (from 0) is marked as a new
// document: it starts with "---", or the last line before it that holds
// more than blanks and comments is "...". Without a mark, content after the
// end of a document is no second document but a syntax error.
bool MarkedStart(std::string_view text, const std::vector<size_t>& starts, int line) {
  if (line < 0 || static_cast<size_t>(line) >= starts.size()) return true;
  auto lineAt = [&](size_t l) {
    const size_t from = starts[l];
    const size_t to = l + 1 < starts.size() ? starts[l + 1] - 1 : text.size();
    return text.substr(from, to - from);
  };
  auto marker = [](std::string_view s, std::string_view m) {
    return s.substr(0, 3) == m && (s.size() == 3 || s[3] == ' ' || s[3] == '\t' || s[3] == '\r');
  };
  if (marker(lineAt(static_cast<size_t>(line)), "---")) return true;
  for (size_t l = static_cast<size_t>(line); l-- > 0;) {
    std::string_view t = lineAt(l);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r')) t.remove_prefix(1);
    if (t.empty() || t.front() == '#') continue;
    return marker(lineAt(l), "...");
  }
  return false;
}

// Stops the parse of a document after its start was checked.
struct StopAtStart {};

class Builder : public YAML::EventHandler {
 public:
  Builder(std::string_view text, const ReadOptions& o, int64_t budget) : text_(text), options_(o), budget_(budget) {}

  // The next document is only checked for a proper start, not read.
  void ProbeOnly() { probe_ = true; }

  // The finished document, or nothing when the document held no node.
  std::optional<Built> TakeRoot() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark& m) override {
    // yaml-cpp can report document after document at one place without
    // reading on; that is input it cannot read.
    if (documents_ > 0 && m.pos <= lastStart_) Fail(m, "unexpected content");
    lastStart_ = m.pos;
    if (documents_++ > 0) {
      if (lineStarts_.empty()) lineStarts_ = LineStarts(text_);
      if (!MarkedStart(text_, lineStarts_, m.line)) Fail(m, "content after the end of the document");
    }
    if (probe_) throw StopAtStart{};
    stack_.clear();
    anchors_.clear();
    root_.reset();
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& m, YAML::anchor_t anchor) override {
    Built b;
    b.value = tj::Null();
    Finish(m, std::move(b), anchor);
  }

  void OnAlias(const YAML::Mark& m, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) Fail(m, "an alias refers to a node that contains it");
    Built b = it->second;
    Spend(m, b.size);
    // Each use gets its own copy, so that changing one place changes no other.
    b.value = b.value.Clone(true);
    b.isMergeKey = false;
    Finish(m, std::move(b), YAML::NullAnchor, /*counted=*/true);
  }

  void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Finish(m, Scalar(m, tag, value), anchor);
  }

  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(m, false, anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(m, true, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Frame {
    bool isMap = false;
    YAML::anchor_t anchor = YAML::NullAnchor;
    YAML::Mark mark;
    std::vector<tj::File> items;
    std::vector<std::pair<std::string, tj::File>> members;
    std::vector<tj::Json> merges;  // mappings whose members this one takes over
    int64_t size = 1;
    bool haveKey = false;
    bool keyIsMerge = false;
    std::string key;
  };

  void Spend(const YAML::Mark& m, int64_t n) {
    used_ += n;
    if (used_ > budget_) Fail(m, tarqo::Sprintf("the document expands to more than %d values", budget_));
  }

  Built Scalar(const YAML::Mark& m, const std::string& tag, const std::string& text) {
    Built b;
    if (tag == "!") {  // quoted or block scalar
      b.value = tj::String(FixEscapes(text));
      b.isText = true;
      return b;
    }
    std::string_view t = tag;
    if (t == "?") {
      if (text == "<<") b.isMergeKey = true;
      return Plain(m, text, std::string_view());
    }
    if (t.substr(0, kTagPrefix.size()) == kTagPrefix) {
      t.remove_prefix(kTagPrefix.size());
      if (t == "int" || t == "float" || t == "bool" || t == "null") return Plain(m, text, t);
      if (t == "binary") {
        auto bytes = DecodeBase64(text);
        if (!bytes) Fail(m, "!!binary value is not base64");
        b.value = tj::String(*bytes);
        b.isText = true;
        return b;
      }
    }
    // !!str, !!timestamp and tags of the document's own: the text as written.
    b.value = tj::String(text);
    b.isText = true;
    return b;
  }

  // A plain scalar, or one with a standard tag naming its kind.
  Built Plain(const YAML::Mark& m, const std::string& text, std::string_view want) {
    using detail::ScalarKind;
    detail::Resolved r = detail::ResolvePlain(text);
    Built b;
    b.isMergeKey = want.empty() && text == "<<";
    if (!want.empty()) {
      const bool fits = (want == "int" && r.kind == ScalarKind::Int) ||
                        (want == "float" && (r.kind == ScalarKind::Int || r.kind == ScalarKind::Float)) ||
                        (want == "bool" && r.kind == ScalarKind::Bool) ||
                        (want == "null" && r.kind == ScalarKind::Null);
      if (!fits) Fail(m, tarqo::Sprintf("cannot read %q as !!%s", text, want));
    }
    switch (r.kind) {
      case ScalarKind::Null: b.value = tj::Null(); break;
      case ScalarKind::Bool: b.value = tj::Bool(r.boolValue); break;
      case ScalarKind::Int:
      case ScalarKind::Float:
        if (r.number.empty()) Fail(m, tarqo::Sprintf("the number %s has no JSON form", text));
        b.value = tj::Float(std::string_view(r.number));
        break;
      case ScalarKind::Timestamp:
      case ScalarKind::String:
        b.value = tj::String(text);
        b.isText = true;
        break;
    }
    return b;
  }

  void Open(const YAML::Mark& m, bool isMap, YAML::anchor_t anchor) {
    // With text keys only, a collection key is read whole, to be named in the refusal.
    if (!options_.textKeysOnly && !stack_.empty() && stack_.back().isMap && !stack_.back().haveKey) {
      Fail(m, "a mapping key is a sequence or a mapping");
    }
    Spend(m, 1);
    Frame f;
    f.isMap = isMap;
    f.anchor = anchor;
    f.mark = m;
    stack_.push_back(std::move(f));
  }

  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Built b;
    b.size = f.size;
    if (!f.isMap) {
      b.value = tj::NewArraySlice(std::move(f.items));
    } else {
      // Explicit members win over merged ones; earlier merged mappings over later ones.
      std::vector<std::pair<std::string, tj::File>> all;
      for (auto it = f.merges.rbegin(); it != f.merges.rend(); ++it) {
        it->AsObject().ForEach([&](std::string_view name, const tj::File& v) {
          all.emplace_back(std::string(name), v);
        });
      }
      for (auto& mm : f.members) all.push_back(std::move(mm));
      b.value = tj::NewObject(std::move(all));
    }
    Finish(f.mark, std::move(b), f.anchor, /*counted=*/true);
  }

  // Places a finished value into its parent (or as the document).
  void Finish(const YAML::Mark& m, Built b, YAML::anchor_t anchor, bool counted = false) {
    if (!counted) Spend(m, 1);
    if (anchor != YAML::NullAnchor) {
      Built kept = b;
      kept.isMergeKey = false;
      anchors_[anchor] = std::move(kept);
    }
    if (stack_.empty()) {
      root_ = std::move(b);
      return;
    }
    Frame& p = stack_.back();
    p.size += b.size;
    if (!p.isMap) {
      p.items.push_back(std::move(b.value));
      return;
    }
    if (!p.haveKey) {
      p.key = KeyText(m, b);
      p.keyIsMerge = b.isMergeKey;
      p.haveKey = true;
      return;
    }
    p.haveKey = false;
    if (p.keyIsMerge) {
      AddMerge(m, p, b.value);
      return;
    }
    p.members.emplace_back(std::move(p.key), std::move(b.value));
  }

  void AddMerge(const YAML::Mark& m, Frame& p, const tj::Json& v) {
    if (v.IsObject()) {
      p.merges.push_back(v);
      return;
    }
    if (v.IsArray()) {
      bool ok = true;
      v.AsArray().ForEach([&](int64_t, const tj::File& e) {
        if (!e.AsJson().IsObject()) ok = false;
      });
      if (ok) {
        v.AsArray().ForEach([&](int64_t, const tj::File& e) { p.merges.push_back(e.AsJson()); });
        return;
      }
    }
    Fail(m, "a merge key (<<) needs a mapping or a list of mappings");
  }

  std::string KeyText(const YAML::Mark& m, const Built& b) {
    const tj::Json& v = b.value;
    if (b.isText) return std::string(v.Text());
    if (options_.textKeysOnly) {
      std::string key = v.IsNull() ? "<nil>" : v.IsBool() ? (v.BoolValue() ? "true" : "false")
                        : v.IsArray() || v.IsObject() ? v.MarshalJSON() : std::string(v.Text());
      std::string where = m.is_null() ? "yaml: " : tarqo::Sprintf("yaml: line %d, column %d: ", m.line + 1, m.column + 1);
      throw Abort{tarqo::Error::WithPayload(where + "a mapping key is not a text", NonTextKey{key})};
    }
    if (v.IsArray() || v.IsObject()) Fail(m, "a mapping key is a sequence or a mapping");
    if (v.IsNull()) Fail(m, "a mapping key is null");
    if (v.IsBool()) return v.BoolValue() ? "true" : "false";
    return std::string(v.Text());
  }

  std::string_view text_;
  const ReadOptions& options_;
  const int64_t budget_;
  int documents_ = 0;
  int lastStart_ = -1;
  std::vector<size_t> lineStarts_;
  bool probe_ = false;
  int64_t used_ = 0;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Built> anchors_;
  std::optional<Built> root_;
};

Error FromYamlCpp(const YAML::Exception& e) {
  if (e.mark.is_null()) return tarqo::Errorf("yaml: %s", e.msg);
  return tarqo::Errorf("yaml: line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg);
}

// Reads documents until `max` have been read (or the input ends).
Result<std::vector<tj::Json>> Read(std::string_view text, const ReadOptions& o, size_t max) {
  int64_t budget = o.maxValues > 0 ? o.maxValues : 1000000 + 20 * static_cast<int64_t>(text.size());
  std::vector<tj::Json> docs;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    Builder b(text, o, budget);
    while (docs.size() < max && parser.HandleNextDocument(b)) {
      std::optional<Built> root = b.TakeRoot();
      docs.push_back(root ? root->value : tj::Null());
    }
    if (docs.size() == max) {
      // Later documents are not read, but the first must end properly.
      b.ProbeOnly();
      try {
        parser.HandleNextDocument(b);
      } catch (const StopAtStart&) {
      }
    }
  } catch (const Abort& a) {
    return a.err;
  } catch (const YAML::Exception& e) {
    return FromYamlCpp(e);
  } catch (const std::exception& e) {
    return tarqo::Errorf("yaml: %s", e.what());
  }
  return docs;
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
