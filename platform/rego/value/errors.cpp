/*
 * Formats policy errors as text, one at a time or as a numbered list, and wraps a list in a
 * general error that carries both the text and the positions.
 */
#include "rego/value/errors.h"

#include <algorithm>

namespace rego {

std::string AstError::String() const {
  std::string prefix;
  // With a file name the prefix has the row but no column; without one it is row:column, and with
  // neither there is none.
  if (loc.Valid() || !loc.File().empty()) {
    if (!loc.File().empty())
      prefix = std::string(loc.File()) + ":" + std::to_string(loc.Row());
    else
      prefix = std::to_string(loc.Row()) + ":" + std::to_string(loc.Col());
  }
  std::string msg = code + ": " + message;
  if (!prefix.empty()) msg = prefix + ": " + msg;
  if (detailIdx >= 0) {
    // As the reference prints it: the line without its leading tabs, the
    // caret under the column in spaces.
    size_t tabs = detailLine.find_first_not_of('\t');
    // A line of nothing but tabs is shown as empty.
    if (tabs == std::string::npos) tabs = detailLine.size();
    msg += "\n\t" + detailLine.substr(tabs);
    // For two leading tabs and index 5 the caret gets three spaces; an index within the tabs is
    // clamped to none.
    int indent = std::max(0, detailIdx - static_cast<int>(tabs));
    msg += "\n\t" + std::string(static_cast<size_t>(indent), ' ') + "^";
  }
  return msg;
}

std::string AstErrors::String() const {
  if (errors.empty()) return "no error(s)";
  if (errors.size() == 1) return "1 error occurred: " + errors[0].String();
  std::string s = std::to_string(errors.size()) + " errors occurred:";
  for (const auto& e : errors) s += "\n" + e.String();
  return s;
}

tarqo::Error AstErrors::ToError() const { return tarqo::Error::WithPayload(String(), *this); }

AstError NewAstError(std::string code, const Location& loc, std::string message) {
  AstError e;
  e.code = std::move(code);
  e.loc = loc;
  e.message = std::move(message);
  return e;
}

}  // namespace rego
