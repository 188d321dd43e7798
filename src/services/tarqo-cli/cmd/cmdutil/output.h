// The output choice (-o/--output) and the printers every command uses: JSON,
// YAML and aligned tables on the standard output, built from values found in
// a JSON answer by dotted paths.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/command.h"
#include "cmdline/value.h"
#include "jsonquery/jsonquery.h"
#include "services/tarqo-cli/cmd/cmdutil/stdout.h"
#include "tabwriter/tabwriter.h"
#include "yaml/yaml.h"

namespace tarqo::cmdutil {

// A flag value restricted to a list of words.
class EnumFlag : public cmdline::Value {
 public:
  EnumFlag(std::vector<std::string> values, size_t defaultValueIndex)
      : values_(std::move(values)), defaultValueIndex_(defaultValueIndex) {}
  // Accepts one of the words exactly (case matters); otherwise "must be one of {a, b}".
  Error Set(std::string_view text) override;
  // The word set, or the default word.
  std::string String() const override;
  // "{a, b, c}".
  std::string Type() const override;
  const std::vector<std::string>& Values() const { return values_; }
  // Forgets the word set (tests).
  void Reset() { value_.clear(); }

 private:
  std::vector<std::string> values_;
  size_t defaultValueIndex_;
  std::string value_;
};

std::shared_ptr<EnumFlag> NewEnumFlag(std::vector<std::string> values, size_t defaultValueIndex);

// The shared output choices: "json", "yaml", "table" (default "table"), and
// the extended one with "jsonpath" too.
EnumFlag& OutputFlag();
EnumFlag& OutputExtendedFlag();
// Add them to a command's own flags as -o/--output.
void AddOutputFlag(cmdline::Command& cmd);
void AddOutputExtendedFlag(cmdline::Command& cmd);

// A value found in a JSON answer.
using ResultItem = jsonquery::Result;
// One table row; a row function may leave an item out.
using Row = std::vector<std::string>;
using RowFunc = std::function<std::optional<Row>(const ResultItem&)>;

// The cells joined with "\t".
std::string Stabbed(const Row& row);
// A writer on the standard output (or `out`) with the tool's table settings
// (minimum width 0, tab width 4, padding 3, blanks).
std::unique_ptr<tabwriter::Writer> NewTabwriter();
std::unique_ptr<tabwriter::Writer> NewTabwriter(std::ostream& out);
// One row: the cells, each escaped with EscapeCell, joined with "\t" and
// ended by "\n". Every table of the tool is written this way.
void WriteTabRow(tabwriter::Writer& w, const Row& cells);
// A cell's text as EscapeTerminal (utils/terminal.h) writes text from
// outside: the control characters that would drive the terminal or break
// the table's columns and lines ("\t" and "\n" among them) as escapes.
std::string EscapeCell(std::string_view cell);

// A text of a record as the standard output shows it when it writes text
// of the kind now (StdoutMasks): a text that is one URL (it starts with
// "scheme://") with its password masked as one URL (MaskOneURLPassword),
// whatever the password holds. The output's own masking reads lines of
// free text, where a blank or a quote ends a URL and the YAML writer may
// fold one over lines. Any other text, and a text the output keeps as it
// is, comes back unchanged.
std::string ShownField(std::string_view text, Written kind);
// The same for every text of a value (members' names aside); the value
// itself when nothing changes.
json::Json ShownFields(const json::Json& value, Written kind);

// The items at path: none for absent or null, the elements of an array,
// else the value itself.
std::vector<ResultItem> Results(std::string_view text, std::string_view path);

// The value at path (the whole text for an empty path) as indented JSON with
// members sorted by name; numbers as double values, except integers beyond
// 2^53 and numbers no double holds (1e400), which keep their exact text;
// C1 and bidirectional controls in strings as \u escapes (Escape::Shown).
// Text that is not JSON prints nothing. Printj and Printj2y write documents
// (StdoutScope, stdout.h).
void Printj(std::string_view text, std::string_view path);
// The same value as YAML, followed by an empty line; numbers in the forms
// YAML 1.1 readers read back (integers in digits, 1.0e-07, 1.5e+06).
void Printj2y(std::string_view text, std::string_view path);
// A JSON text printed as a document: with C1 and bidirectional controls as
// \u escapes (json::EscapeInvisibleControls) and a line end.
void PrintJSONDocument(std::string_view text);
// The YAML text of a document printed for users, as every command prints
// YAML: numbers in the forms YAML 1.1 readers read back (yaml11Numbers),
// whatever else the options ask. Files written for other programs keep
// their own forms.
std::string MarshalYAML(const json::Json& value, yaml::WriteOptions options = {});
// The same text handed to out in pieces as it is made (large documents).
void MarshalYAML(const json::Json& value, yaml::WriteOptions options, std::ostream& out);

// An order of items: true when a comes before b.
using By = std::function<bool(const ResultItem& a, const ResultItem& b)>;
void Sort(const By& by, std::vector<ResultItem>& items);
bool SortByLogTimestamp(const ResultItem& a, const ResultItem& b);
bool SortByTimeseriesDate(const ResultItem& a, const ResultItem& b);
By SortByField(std::string path);

// "json": Printj; "yaml": Printj2y; "table": the items at path, sorted when
// an order is given, through Printtbl; "debug": the text as it came (a
// document); any
// other format prints "unknown output type" and is no error.
void PrintResults(std::string_view format, std::string_view text, std::string_view path, const By& order,
                  const Row& header, const RowFunc& rowFn);
// The rows of the items, or "No results found.".
void Printtbl(const std::vector<ResultItem>& items, const Row& header, const RowFunc& rowFn);
// The table (header first when given), or the empty message and a line end.
void PrintCustomTable(const std::optional<Row>& header, const std::vector<Row>& rows, std::string_view emptyMessage);
// A titled table of columns "HEADER=path" (or "path"), at most `limit`
// rows (when 0 < limit < items), and "Total: %d" with the larger of `total`
// and the number of items (a count may stand for rows not listed); with a
// total but no items, only the total.
void PrintCollection(std::string_view title, const std::vector<ResultItem>& items,
                     const std::vector<std::string>& columns, int limit, int64_t total = 0);
// The agent installation commands at "result.install", one empty line between them.
void PrintInstallInstructions(std::string_view text);

// An RFC 3339 time (fraction optional) in its own zone as "Jan _2
// 15:04:05.000"; text that is no such time gives the zero time's form.
std::string ShortTime(std::string_view rfc3339);

// "Deprecation Warning: %s" and two line ends on the standard error stream.
void PrintDeprecationWarning(std::string_view message);

}  // namespace tarqo::cmdutil
