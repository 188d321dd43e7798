#include "rego/value/errors.h"

namespace rego {

std::string AstError::String() const {
  std::string prefix;
  if (loc.Valid() || !loc.File().empty()) {
    if (!loc.File().empty())
      prefix = std::string(loc.File()) + ":" + std::to_string(loc.Row());
    else
      prefix = std::to_string(loc.Row()) + ":" + std::to_string(loc.Col());
  }
  std::string msg = code + ": " + message;
  if (!prefix.empty()) msg = prefix + ": " + msg;
  if (detailIdx >= 0) {
    msg += "\n\t" + detailLine;
    std::string caret;
    for (int i = 0; i < detailIdx && i < static_cast<int>(detailLine.size()); i++)
      caret.push_back(detailLine[i] == '\t' ? '\t' : ' ');
    msg += "\n\t" + caret + "^";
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
