// The one YAML reader of the system: libyaml's event parser handing its
// events straight to a builder, which makes the caller's value as they come
// (no node tree, no conversion afterwards). The builder decides what a
// scalar means (each caller has its own resolution rules), keeps anchors and
// expands aliases; the reader owns the syntax, the document stream and the
// nesting bound.
//
// Syntax errors read as Go's YAML packages word them, which the reference
// engine quotes: "yaml: line 3: mapping values are not allowed in this
// context". The line is the problem's line plus one for the scanner's
// errors, the problem's line counted from 0 (else the context's) for the
// parser's; a line 0 is not shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/ferrors/error.h"

namespace yaml {

// A place in the text, lines and columns counted from 0.
struct Mark {
  int line = 0;
  int column = 0;
};

enum class ScalarStyle : uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct ScalarEvent {
  std::string_view value;
  // Empty for no tag; otherwise resolved ("tag:yaml.org,2002:str" for
  // "!!str"), or "!" for the non-specific tag.
  std::string_view tag;
  std::string_view anchor;  // empty for none
  ScalarStyle style = ScalarStyle::Plain;
  Mark mark;
};

struct CollectionEvent {
  std::string_view tag;
  std::string_view anchor;
  bool flow = false;
  Mark mark;
};

// Receives the events of each document. An error returned ends the read
// and is handed back as it is.
class Builder {
 public:
  virtual ~Builder() = default;
  virtual tarqo::Error StartDocument(Mark mark) = 0;
  virtual tarqo::Error EndDocument() = 0;
  virtual tarqo::Error Scalar(const ScalarEvent& e) = 0;
  virtual tarqo::Error Alias(std::string_view anchor, Mark mark) = 0;
  virtual tarqo::Error StartSequence(const CollectionEvent& e) = 0;
  virtual tarqo::Error StartMapping(const CollectionEvent& e) = 0;
  // Closes the innermost open sequence or mapping.
  virtual tarqo::Error EndCollection() = 0;
};

struct StreamOptions {
  // Documents handed to the builder; the stream is still read up to the
  // start of the next one, so the last one read must end properly.
  size_t maxDocuments = SIZE_MAX;
  // Read every document for its syntax, also those not handed over.
  bool checkWholeStream = false;
  // Deepest nesting of sequences and mappings.
  int maxDepth = 10000;
};

// Reads the text's documents into the builder. Only YAML 1.1 documents are
// read: a "%YAML 1.2" directive is refused as Go's packages refuse it. A
// UTF-8 byte-order mark at the start is passed over; marks (and the texts
// they point into) then count from the byte after it.
tarqo::Error Stream(std::string_view text, Builder& builder, const StreamOptions& options = {});

// "yaml: line N: what", without the line when it is 0.
std::string LineMessage(int line, std::string_view what);

}  // namespace yaml
