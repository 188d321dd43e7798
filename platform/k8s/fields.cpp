/*
 * Parses field selector text into terms and prints terms back as text. ParseFieldSelector cuts the
 * text at unescaped commas, splits each piece at its first unescaped operator, unescapes the value
 * and sorts the terms; String does the reverse. Fields keep their backslashes as written and are
 * printed unchanged, while values are held unescaped and escaped again on printing, so parser and
 * printer have to agree on that difference.
 */
#include "k8s/fields.h"

#include <algorithm>

#include "utils/sprintf.h"

namespace kube {

using tarqo::Errorf;
using tarqo::Result;

std::string EscapeFieldValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || c == ',' || c == '=') out += '\\';
    out += c;
  }
  return out;
}

Result<std::string> UnescapeFieldValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool inSlash = false;
  for (char c : value) {
    if (inSlash) {
      if (c != '\\' && c != ',' && c != '=') {
        return Errorf("invalid field selector: invalid escape sequence: %s", std::string{'\\', c});
      }
      out += c;
      inSlash = false;
      continue;
    }
    if (c == '\\') {
      inSlash = true;
    } else if (c == ',' || c == '=') {
      return Errorf("invalid field selector: unescaped character in value: %q", std::string(1, c));
    } else {
      out += c;
    }
  }
  // A lone backslash at the end has nothing to escape.
  if (inSlash) return Errorf("invalid field selector: invalid escape sequence: %s", "\\");
  return out;
}

std::string FieldSelector::String() const {
  std::string out;
  for (const Term& t : terms_) {
    if (!out.empty()) out += ',';
    out += t.field;
    out += t.notEqual ? "!=" : "=";
    out += EscapeFieldValue(t.value);
  }
  return out;
}

namespace {

// Splits at every "," that no backslash escapes.
std::vector<std::string_view> splitTerms(std::string_view s) {
  std::vector<std::string_view> terms;
  bool inSlash = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (inSlash) {
      inSlash = false;
    } else if (s[i] == '\\') {
      inSlash = true;
    } else if (s[i] == ',') {
      terms.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The rest after the last comma is a piece too, even when empty: "a=b," gives "a=b" and "", and
  // the parser skips the empty one.
  terms.push_back(s.substr(start));
  return terms;
}

// The first unescaped operator of the term, trying "!=", "==" and "=" at each place.
bool splitTerm(std::string_view term, std::string_view* lhs, std::string_view* op, std::string_view* rhs) {
  // "==" has to stand before "=": otherwise "a==b" would split into "a" and "=b", and the value
  // would fail on its unescaped "=".
  static constexpr std::string_view kOps[] = {"!=", "==", "="};
  for (size_t i = 0; i < term.size(); i++) {
    if (term[i] == '\\') {
      // Together with the loop's own step this passes over the escaped character, so x\=y=z splits
      // at the second "=".
      i++;
      continue;
    }
    std::string_view rest = term.substr(i);
    for (std::string_view o : kOps) {
      if (rest.starts_with(o)) {
        *lhs = term.substr(0, i);
        *op = o;
        *rhs = rest.substr(o.size());
        return true;
      }
    }
  }
  return false;
}

}  // namespace

Result<FieldSelector> ParseFieldSelector(std::string_view text) {
  std::vector<std::string_view> parts = splitTerms(text);
  std::vector<FieldSelector::Term> terms;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    std::string_view lhs, op, rhs;
    if (!splitTerm(part, &lhs, &op, &rhs)) {
      return Errorf("invalid selector: '%s'; can't understand '%s'", text, part);
    }
    auto value = UnescapeFieldValue(rhs);
    if (!value.ok()) return value.error();
    // The views point into the caller's text, so the term takes copies; "=" and "==" both end as
    // notEqual false.
    terms.push_back({std::string(lhs), op == "!=", std::move(*value)});
  }
  // Sorted by their printed form, so that printing and parsing again keeps the order.
  std::stable_sort(terms.begin(), terms.end(), [](const FieldSelector::Term& a, const FieldSelector::Term& b) {
    return FieldSelector({a}).String() < FieldSelector({b}).String();
  });
  return FieldSelector(std::move(terms));
}

}  // namespace kube
