// Field selectors: "metadata.namespace!=kube-system,status.phase=Running".
// Terms are separated by ",", each a field, an operator ("=", "==" or "!=")
// and a value in which "\", "," and "=" are escaped with a backslash.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/ferrors/result.h"

namespace kube {

class FieldSelector {
 public:
  struct Term {
    std::string field;
    bool notEqual = false;
    std::string value;  // unescaped
    bool operator==(const Term&) const = default;
  };

  // The selector that matches everything (no terms).
  FieldSelector() = default;
  explicit FieldSelector(std::vector<Term> terms) : terms_(std::move(terms)) {}

  bool Empty() const { return terms_.empty(); }
  const std::vector<Term>& Terms() const { return terms_; }
  // The terms joined by ",": "f=v" (for "=" and "==") or "f!=v", values escaped.
  std::string String() const;
  bool operator==(const FieldSelector&) const = default;

 private:
  std::vector<Term> terms_;
};

// Parses a selector; the empty text is the selector that matches everything.
// Terms come out sorted by their printed form; empty terms are skipped.
tarqo::Result<FieldSelector> ParseFieldSelector(std::string_view text);

std::string EscapeFieldValue(std::string_view value);
tarqo::Result<std::string> UnescapeFieldValue(std::string_view value);

}  // namespace kube
