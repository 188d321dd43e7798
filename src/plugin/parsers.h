// The data-format parsers shared by the data-source kinds that read JSON,
// XML or YAML files.
#pragma once

#include <memory>

namespace tarqo::parser {
class Parser;
}

namespace tarqo::plugin {

struct FormatParsers {
  std::shared_ptr<parser::Parser> json, xml, yaml;
};

// Made on first use, then kept for the life of the process: commands that
// read no data source never pay for them.
const FormatParsers& Parsers();

}  // namespace tarqo::plugin
