// Decodes arbitrary bytes as CSV with settings taken from the first byte,
// then writes what was read back as CSV and reads that again: the rows must
// come back as as many rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "utils/parser/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  namespace csv = tarqo::parser::csv;
  const uint8_t flags = data[0];
  std::string_view src(reinterpret_cast<const char*>(data) + 1, size - 1);
  tarqo::parser::decoder::Options opts;
  if (flags & 1) opts.push_back(csv::LazyQuotes());
  if (flags & 2) opts.push_back(csv::TrimLeadingSpace());
  if (flags & 4) opts.push_back(csv::Comma(';'));
  if (flags & 8) opts.push_back(csv::Comment('#'));
  if (flags & 16) opts.push_back(csv::FieldsPerRecord(-1));
  csv::Parser p;
  tarqo::json::Json rows;
  if (p.Unmarshal(src, &rows, opts)) return 0;
  std::string text;
  if (p.Marshal(rows, &text, {csv::SortColumns(true), csv::UseCRLF()})) return 0;  // e.g. texts in quotes
  // Without columns the header is an empty line, which reads as no input.
  if (!rows.IsArray() || text.rfind("\r\n", 0) == 0) return 0;
  tarqo::json::Json again;
  if (p.Unmarshal(text, &again)) std::abort();
  if (again.IsArray() != rows.IsArray()) std::abort();
  if (rows.IsArray() && again.AsArray().Len() != rows.AsArray().Len()) std::abort();
  return 0;
}
