/*
 * Turns a typed flag reading into text by visiting its variant, with one overload per alternative.
 */
#include "features/lookup.h"

#include "utils/sprintf.h"

namespace tarqo::features {

std::string FlagReading::Text() const {
  struct Visitor {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    // Doubles and JSON values take Sprintf's %v form; std::to_string would give a double six
    // decimals.
    std::string operator()(double d) const { return Sprintf("%v", d); }
    std::string operator()(Duration d) const { return d.String(); }
    std::string operator()(const json::Json& v) const { return Sprintf("%v", v); }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace tarqo::features
