#include "plugin/parsers.h"

#include "utils/parser/parser.h"

namespace tarqo::plugin {

const FormatParsers& Parsers() {
  // Never destroyed: a poll still running at exit may hold them.
  static const FormatParsers* parsers =
      new FormatParsers{parser::MustNew("json"), parser::MustNew("xml"), parser::MustNew("yaml")};
  return *parsers;
}

}  // namespace tarqo::plugin
