// libyaml's parser driven event by event into a builder.
#include "yaml/stream.h"

#include <yaml.h>

#include <cstring>
#include <vector>

namespace yaml {

using tarqo::Error;

namespace {

Mark MarkOf(const yaml_mark_t& m) { return Mark{static_cast<int>(m.line), static_cast<int>(m.column)}; }

std::string_view Text(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// The parser's error in the words and line numbering of Go's YAML packages.
Error SyntaxError(const yaml_parser_t& p) {
  int line = 0;
  if (p.error == YAML_SCANNER_ERROR && p.context && std::strcmp(p.context, "while scanning a simple key") == 0) {
    // libyaml notices the missing ':' where it reads on; Go's packages name
    // the key's own line.
    line = static_cast<int>(p.context_mark.line) + 1;
  } else if (p.problem_mark.line != 0) {
    line = static_cast<int>(p.problem_mark.line);
    // The scanner stops before counting the line it failed on.
    if (p.error == YAML_SCANNER_ERROR) line++;
  } else if (p.context_mark.line != 0) {
    line = static_cast<int>(p.context_mark.line);
  }
  std::string_view problem = p.problem ? std::string_view(p.problem) : "unknown problem parsing YAML content";
  return Error::New(LineMessage(line, problem));
}

class Parser {
 public:
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~Parser() {
    if (held_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next event, valid until the next call.
  Error Next(const yaml_event_t** out) {
    if (held_) yaml_event_delete(&event_);
    held_ = false;
    if (!yaml_parser_parse(&parser_, &event_)) return SyntaxError(parser_);
    held_ = true;
    *out = &event_;
    return {};
  }

 private:
  yaml_parser_t parser_;
  yaml_event_t event_;
  bool held_ = false;
};

// Go's packages end a plain scalar at '?' inside flow collections, where
// the following key indicator is then out of place; libyaml reads on. The
// scalar's own text in the input shows it.
Error FlowQuestionMark(std::string_view text, const yaml_event_t& e, bool inMapping) {
  const size_t from = e.start_mark.index, to = e.end_mark.index;
  if (from >= to || to > text.size()) return {};
  std::string_view src = text.substr(from, to - from);
  size_t q = src.find('?', 1);
  if (q == std::string_view::npos) return {};
  int line = static_cast<int>(e.start_mark.line);
  for (size_t i = 0; i < q; i++) line += src[i] == '\n';
  return Error::New(LineMessage(line, inMapping ? "did not find expected ',' or '}'" : "did not find expected ',' or ']'"));
}

}  // namespace

std::string LineMessage(int line, std::string_view what) {
  std::string out = "yaml: ";
  if (line != 0) {
    out += "line ";
    out += std::to_string(line);
    out += ": ";
  }
  out += what;
  return out;
}

Error Stream(std::string_view text, Builder& b, const StreamOptions& o) {
  // A leading byte-order mark is no content, as Go's YAML packages read it;
  // libyaml skips it only when it guesses the encoding, which is set here.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Parser parser(text);
  size_t documents = 0;
  // Open collections: true for a flow mapping, false otherwise; only flow
  // matters below, so block ones push as well to keep the depth.
  std::vector<uint8_t> open;  // 0 block, 1 flow sequence, 2 flow mapping
  bool handing = true;
  for (;;) {
    const yaml_event_t* e = nullptr;
    if (Error err = parser.Next(&e)) return err;
    switch (e->type) {
      case YAML_STREAM_START_EVENT: break;
      case YAML_STREAM_END_EVENT: return {};
      case YAML_DOCUMENT_START_EVENT: {
        const yaml_version_directive_t* v = e->data.document_start.version_directive;
        if (v && (v->major != 1 || v->minor != 1)) {
          return Error::New(LineMessage(static_cast<int>(e->start_mark.line), "found incompatible YAML document"));
        }
        if (documents == o.maxDocuments) {
          if (!o.checkWholeStream) return {};
          handing = false;
        }
        documents++;
        if (handing) {
          if (Error err = b.StartDocument(MarkOf(e->start_mark))) return err;
        }
        break;
      }
      case YAML_DOCUMENT_END_EVENT:
        if (handing) {
          if (Error err = b.EndDocument()) return err;
        }
        break;
      case YAML_ALIAS_EVENT:
        if (handing) {
          if (Error err = b.Alias(Text(e->data.alias.anchor), MarkOf(e->start_mark))) return err;
        }
        break;
      case YAML_SCALAR_EVENT: {
        const auto& s = e->data.scalar;
        ScalarEvent se;
        switch (s.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE: se.style = ScalarStyle::SingleQuoted; break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE: se.style = ScalarStyle::DoubleQuoted; break;
          case YAML_LITERAL_SCALAR_STYLE: se.style = ScalarStyle::Literal; break;
          case YAML_FOLDED_SCALAR_STYLE: se.style = ScalarStyle::Folded; break;
          default: se.style = ScalarStyle::Plain; break;
        }
        if (se.style == ScalarStyle::Plain && !open.empty() && open.back() != 0) {
          if (Error err = FlowQuestionMark(text, *e, open.back() == 2)) return err;
        }
        if (handing) {
          se.value = std::string_view(reinterpret_cast<const char*>(s.value), s.length);
          se.tag = Text(s.tag);
          se.anchor = Text(s.anchor);
          se.mark = MarkOf(e->start_mark);
          if (Error err = b.Scalar(se)) return err;
        }
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool isMap = e->type == YAML_MAPPING_START_EVENT;
        if (static_cast<int>(open.size()) >= o.maxDepth) {
          return Error::New(LineMessage(0, "exceeded max depth of " + std::to_string(o.maxDepth)));
        }
        CollectionEvent ce;
        if (isMap) {
          ce.tag = Text(e->data.mapping_start.tag);
          ce.anchor = Text(e->data.mapping_start.anchor);
          ce.flow = e->data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        } else {
          ce.tag = Text(e->data.sequence_start.tag);
          ce.anchor = Text(e->data.sequence_start.anchor);
          ce.flow = e->data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
        }
        ce.mark = MarkOf(e->start_mark);
        open.push_back(ce.flow ? (isMap ? 2 : 1) : 0);
        if (handing) {
          if (Error err = isMap ? b.StartMapping(ce) : b.StartSequence(ce)) return err;
        }
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        open.pop_back();
        if (handing) {
          if (Error err = b.EndCollection()) return err;
        }
        break;
      case YAML_NO_EVENT: return {};
    }
  }
}

}  // namespace yaml
