/*
 * Turns service answers, held as JSON text, into what a command prints: indented JSON, YAML or
 * aligned tables. PrintResults picks the writer by format name. The JSON and YAML writers take the
 * value at a path through Decoded, mask URL passwords through ShownFields and write inside a
 * StdoutScope; tables pass each item through a row function, and WriteTabRow masks and escapes the
 * cells. The two output flags are process-wide objects shared by their accessor and the commands
 * they are added to, so a value set through one command is seen by the others.
 */
#include "services/tarqo-cli/cmd/cmdutil/output.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <optional>

#include "json/decode.h"
#include "json/number.h"
#include "json/write.h"
#include "services/tarqo-cli/cmd/cmdutil/stdout.h"
#include "utils/redact.h"
#include "utils/sprintf.h"
#include "utils/terminal.h"
#include "utils/time.h"
#include "yaml/yaml.h"

namespace tarqo::cmdutil {

namespace {

std::string Braced(const std::vector<std::string>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); i++) {
    if (i) out += ", ";
    out += values[i];
  }
  return out + "}";
}

// Writes to the standard output.
class StdoutSink final : public json::ByteSink {
 public:
  Error Write(std::string_view data) override {
    std::cout.write(data.data(), static_cast<std::streamsize>(data.size()));
    return {};
  }
};

// The member of the answer's object named by a path of one plain name,
// decoded in the same pass that finds it (no scan for where it ends first).
// None for other paths and for any text that is not one whole JSON object:
// those take the general lookup, which finds the same first member.
std::optional<json::Json> MemberDecoded(std::string_view text, std::string_view name) {
  // Other characters may be path syntax, such as the dot between two names, so only these are
  // taken as a literal member name.
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return std::nullopt;
    }
  }
  json::Decoder d(text);
  std::optional<json::Json> found;
  Error err = d.UnmarshalObject([&](std::string_view n, json::Decoder& m) -> Error {
    if (found || n != name) return m.Skip();
    TARQO_ASSIGN_OR_RETURN(json::Json v, m.Decode());
    found = std::move(v);
    return Error();
  });
  // An error after the match, or text after the object, discards the value already found and sends
  // the caller to the general lookup.
  if (err || !found || !d.AtEnd()) return std::nullopt;
  return found;
}

// The value at path; absent when the text there is not JSON.
json::Json Decoded(std::string_view text, std::string_view path) {
  // Owns the text that the general lookup returns. It is declared out here because the view text
  // points into it until DecodeText has run.
  std::string found;
  if (!path.empty()) {
    if (auto v = MemberDecoded(text, path)) return *v;
    if (auto raw = jsonquery::RawAt(text, path)) {
      text = *raw;
    } else {
      found = jsonquery::Get(text, path).raw;
      text = found;
    }
  }
  auto v = json::DecodeText(text);
  if (!v.ok()) return json::Json();
  return *v;
}

// Takes an optional minus and then only digits, so an empty text, a lone "-", "1.0" and "1e3" do
// not count as integers.
bool IsIntegerText(std::string_view text) {
  size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
  if (i >= text.size()) return false;
  for (size_t k = i; k < text.size(); k++) {
    if (text[k] < '0' || text[k] > '9') return false;
  }
  return true;
}

void Indent(json::detail::TextOut& out, int depth) {
  size_t n = static_cast<size_t>(depth) * 2;
  // One reservation covers the newline and two spaces for each level, which is what permits the
  // unchecked writes below.
  out.Ensure(n + 1);
  out.PutUnchecked('\n');
  for (size_t i = 0; i < n; i++) out.PutUnchecked(' ');
}

// Go's indented encoding of the decoded value. Numbers are those of a
// double, except that an integer keeps its text (up to 2^53 that is the
// double's own text, beyond it the exact value stays), and so does a number
// that no double holds (1e400, or 1e-400, which would read as 0).
void WriteIndented(json::detail::TextOut& out, const json::Json& v, int depth) {
  if (v.IsObject()) {
    json::Object obj = v.AsObject();
    if (obj.Len() == 0) {
      out.Put("{}");
      return;
    }
    out.Put('{');
    bool first = true;
    obj.ForEach([&](std::string_view name, const json::File& m) {
      if (!first) out.Put(',');
      first = false;
      Indent(out, depth + 1);
      json::detail::PutQuoted(out, name, json::Escape::Shown);
      out.Put(": ");
      WriteIndented(out, m.AsJson(), depth + 1);
      return out.Check();
    });
    Indent(out, depth);
    out.Put('}');
  } else if (v.IsArray()) {
    json::Array arr = v.AsArray();
    if (arr.Len() == 0) {
      out.Put("[]");
      return;
    }
    out.Put('[');
    arr.ForEach([&](int64_t i, const json::File& e) {
      if (i) out.Put(',');
      Indent(out, depth + 1);
      WriteIndented(out, e.AsJson(), depth + 1);
      return out.Check();
    });
    Indent(out, depth);
    out.Put(']');
  } else if (v.IsString()) {
    json::detail::PutQuoted(out, v.Text(), json::Escape::Shown);
  } else if (v.IsFloat()) {
    std::string_view t = v.Text();
    std::optional<double> d;
    // An integer skips the conversion: 9007199254740993, which is 2^53 + 1, would come out of a
    // double as 9007199254740992. When d stays empty the text is written as it came.
    if (!IsIntegerText(t)) d = json::ParseDoubleHolding(t);
    if (d) {
      out.Put(json::FormatJSONFloat(*d));
    } else {
      out.Put(t);
    }
  } else if (v.IsBool()) {
    out.Put(v.BoolValue() ? "true" : "false");
  } else {
    out.Put("null");
  }
}

// Text that does not parse gives a default Time instead of an error, so such items compare as
// equal to one another in the sorts below.
Time ParseRFC3339(const std::string& text) {
  auto t = Time::Parse("2006-01-02T15:04:05Z07:00", text);
  return t.ok() ? *t : Time();
}

}  // namespace

// The match is exact, case included, and a refused text leaves the earlier value in place.
Error EnumFlag::Set(std::string_view text) {
  for (const std::string& v : values_) {
    if (v == text) {
      value_ = v;
      return {};
    }
  }
  return Errorf("must be one of %s", Braced(values_));
}

// An empty value_ counts as not set and gives the default; a default index past the list gives an
// empty string instead of a read outside it.
std::string EnumFlag::String() const {
  if (!value_.empty()) return value_;
  return defaultValueIndex_ < values_.size() ? values_[defaultValueIndex_] : "";
}

std::string EnumFlag::Type() const { return Braced(values_); }

std::shared_ptr<EnumFlag> NewEnumFlag(std::vector<std::string> values, size_t defaultValueIndex) {
  return std::make_shared<EnumFlag>(std::move(values), defaultValueIndex);
}

namespace {

std::shared_ptr<EnumFlag>& OutputFlagPtr() {
  // The holder is never destroyed, so the reference stays usable while other static objects are
  // torn down at exit. Index 2 makes "table" the default.
  static auto* p = new std::shared_ptr<EnumFlag>(NewEnumFlag({"json", "yaml", "table"}, 2));
  return *p;
}

std::shared_ptr<EnumFlag>& OutputExtendedFlagPtr() {
  // A separate object from the plain output flag: setting one leaves the other unchanged. Index 2
  // is still "table", with "jsonpath" added after it.
  static auto* p = new std::shared_ptr<EnumFlag>(NewEnumFlag({"json", "yaml", "table", "jsonpath"}, 2));
  return *p;
}

// Whether the text starts with "scheme://".
bool StartsWithScheme(std::string_view text) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto other = [](char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; };
  size_t i = 0;
  while (i < text.size() && (letter(text[i]) || (i > 0 && other(text[i])))) i++;
  return i > 0 && text.substr(i, 3) == "://";
}

// The value with the password of each URL text masked; absent when there
// is none.
std::optional<json::Json> MaskedFields(const json::Json& value) {
  if (value.IsString()) {
    const std::string_view text = value.Text();
    if (!StartsWithScheme(text)) return std::nullopt;
    std::string masked = MaskOneURLPassword(text);
    // Unchanged text is reported as nothing to mask, which spares the objects and arrays around it
    // from being copied.
    if (masked == text) return std::nullopt;
    return json::String(masked);
  }
  if (value.IsObject()) {
    const json::Object o = value.AsObject();
    std::optional<json::Object> copy;
    o.ForEach([&](std::string_view name, const json::File& member) {
      // A member that is not JSON is not looked into, but it is still carried over when the object
      // is copied.
      std::optional<json::Json> m = member.IsJson() ? MaskedFields(member.AsJson()) : std::nullopt;
      // The copy is made at the first member that changes and takes over all members at once;
      // later changes then replace their member by name. An object with nothing to mask is not
      // copied.
      if (m && !copy) {
        copy = json::NewObject();
        o.ForEach([&](std::string_view n, const json::File& v) { copy->setImpl(n, v); });
      }
      if (m) copy->Set(name, *m);
    });
    if (copy) return *copy;
    return std::nullopt;
  }
  if (value.IsArray()) {
    const json::Array a = value.AsArray();
    std::optional<std::vector<json::File>> copy;
    a.ForEach([&](int64_t i, const json::File& element) {
      std::optional<json::Json> m = element.IsJson() ? MaskedFields(element.AsJson()) : std::nullopt;
      // As with objects, the copy waits for the first change. It holds all elements in their
      // order, so the index of the walk is also the position to replace.
      if (m && !copy) {
        copy.emplace();
        a.ForEach([&](int64_t, const json::File& v) { copy->push_back(v); });
      }
      if (m) (*copy)[static_cast<size_t>(i)] = *m;
    });
    if (copy) return json::NewArraySlice(std::move(*copy));
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string ShownField(std::string_view text, Written kind) {
  // The text is tested first, so ordinary cells that open with no scheme come back without asking
  // StdoutMasks.
  if (!StartsWithScheme(text) || !StdoutMasks(kind)) return std::string(text);
  return MaskOneURLPassword(text);
}

json::Json ShownFields(const json::Json& value, Written kind) {
  // An empty value is handed back as it is; Printj relies on this and tests for it after the call.
  if (!value || !StdoutMasks(kind)) return value;
  std::optional<json::Json> masked = MaskedFields(value);
  return masked ? *masked : value;
}

EnumFlag& OutputFlag() { return *OutputFlagPtr(); }
EnumFlag& OutputExtendedFlag() { return *OutputExtendedFlagPtr(); }

void AddOutputFlag(cmdline::Command& cmd) {
  cmd.Flags().Var(OutputFlagPtr(), "output", "o", "format to output the results in");
}

void AddOutputExtendedFlag(cmdline::Command& cmd) {
  cmd.Flags().Var(OutputExtendedFlagPtr(), "output", "o", "output the results in the specified format");
}

// Joins the cells as they are, without the masking and escaping that WriteTabRow applies.
std::string Stabbed(const Row& row) {
  std::string out;
  for (size_t i = 0; i < row.size(); i++) {
    if (i) out += '\t';
    out += row[i];
  }
  return out;
}

std::unique_ptr<tabwriter::Writer> NewTabwriter() { return NewTabwriter(std::cout); }

std::unique_ptr<tabwriter::Writer> NewTabwriter(std::ostream& out) {
  return std::make_unique<tabwriter::Writer>(out, 0, 4, 3, ' ', 0);
}

std::string EscapeCell(std::string_view cell) { return EscapeTerminal(cell, Layout::Escaped); }

void WriteTabRow(tabwriter::Writer& w, const Row& cells) {
  std::string line;
  for (size_t i = 0; i < cells.size(); i++) {
    if (i) line += '\t';
    // Masking comes first, so that it sees the URL as it was sent. Both steps come before joining,
    // so the tabs and newline added here reach the writer unescaped.
    line += EscapeCell(ShownField(cells[i], Written::Message));
  }
  line += '\n';
  w.Write(line);
}

std::vector<ResultItem> Results(std::string_view text, std::string_view path) {
  return jsonquery::Get(text, path).Array();
}

void Printj(std::string_view text, std::string_view path) {
  json::Json v = ShownFields(Decoded(text, path), Written::Document);
  // Decoded gives an empty value for text that is not JSON; nothing is printed then, not even a
  // line end.
  if (!v) return;
  // The scope lasts until the function returns, so both flushes below still happen inside it.
  StdoutScope document(Written::Document);
  StdoutSink sink;
  std::string buf;
  json::detail::TextOut out(&buf, &sink);
  WriteIndented(out, v, 0);
  out.Put('\n');
  // Two buffers are emptied in order: out hands its remaining text to std::cout through the sink,
  // and only then is std::cout itself flushed.
  out.Flush();
  std::cout << std::flush;
}

void Printj2y(std::string_view text, std::string_view path) {
  // The value is passed on unmasked here because MarshalYAML does the masking.
  json::Json v = Decoded(text, path);
  if (!v) return;
  yaml::WriteOptions opts;
  opts.numbersAsDoubles = true;
  opts.exactBigIntegers = true;
  StdoutScope document(Written::Document);
  MarshalYAML(v, opts, std::cout);
  std::cout << "\n" << std::flush;
}

void PrintJSONDocument(std::string_view text) {
  // Works on the text and not on a decoded value, so layout, member order and number spelling stay
  // as received.
  std::string shown = json::EscapeInvisibleControls(text);
  shown += '\n';
  PrintDocument(shown);
}

std::string MarshalYAML(const json::Json& value, yaml::WriteOptions options) {
  // options is a copy, so the caller's own settings are not changed. Both overloads force this
  // one, which keeps their output alike.
  options.yaml11Numbers = true;
  return yaml::Marshal(ShownFields(value, Written::Document), options);
}

void MarshalYAML(const json::Json& value, yaml::WriteOptions options, std::ostream& out) {
  options.yaml11Numbers = true;
  yaml::Marshal(ShownFields(value, Written::Document), options, out);
}

namespace {

// The order of SortByField; Sort reads each item's key once instead of in
// every comparison.
struct FieldOrder {
  std::string path;
  bool operator()(const ResultItem& a, const ResultItem& b) const { return a.Get(path).String() < b.Get(path).String(); }
};

}  // namespace

void Sort(const By& by, std::vector<ResultItem>& items) {
  // target returns null unless by holds a FieldOrder, which is what SortByField returns; any other
  // order is used as a plain comparison.
  const FieldOrder* field = by.target<FieldOrder>();
  if (!field) {
    std::sort(items.begin(), items.end(), by);
    return;
  }
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(items.size());
  // The index leads from a sorted key back to its item. Keys compare as text, so "10" comes before
  // "9", and items with equal keys have no fixed order among themselves.
  for (size_t i = 0; i < items.size(); i++) keys.emplace_back(items[i].Get(field->path).String(), i);
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ResultItem> sorted;
  sorted.reserve(items.size());
  // Each index occurs once in keys, so no item is moved from twice.
  for (const auto& k : keys) sorted.push_back(std::move(items[k.second]));
  items = std::move(sorted);
}

// Instants are compared, not texts: 12:00 at offset +02:00 comes before 11:00Z on the same day,
// being 10:00Z.
bool SortByLogTimestamp(const ResultItem& a, const ResultItem& b) {
  return ParseRFC3339(a.Get("timestamp").String()).Before(ParseRFC3339(b.Get("timestamp").String()));
}

bool SortByTimeseriesDate(const ResultItem& a, const ResultItem& b) {
  return ParseRFC3339(a.Get("date").String()).Before(ParseRFC3339(b.Get("date").String()));
}

By SortByField(std::string path) { return FieldOrder{std::move(path)}; }

void PrintResults(std::string_view format, std::string_view text, std::string_view path, const By& order,
                  const Row& header, const RowFunc& rowFn) {
  if (format == "json") {
    Printj(text, path);
  } else if (format == "yaml") {
    Printj2y(text, path);
  } else if (format == "debug") {
    // The whole answer is handed over; path, order and the row function play no part.
    PrintDocument(text);
  } else if (format == "table") {
    std::vector<ResultItem> items = Results(text, path);
    // Without an order the items stay as they were sent. The test is needed because Sort would go
    // on to call the empty order.
    if (order) Sort(order, items);
    Printtbl(items, header, rowFn);
  } else {
    // "jsonpath", which the extended flag accepts, also lands here, so a command that offers it
    // has to handle it before this call.
    std::cout << "unknown output type\n" << std::flush;
  }
}

void Printtbl(const std::vector<ResultItem>& items, const Row& header, const RowFunc& rowFn) {
  std::vector<Row> rows;
  for (const ResultItem& item : items) {
    // A row function returns none to leave an item out. If it leaves out all of them, the table
    // counts as empty and the message replaces the header too.
    if (auto row = rowFn(item)) rows.push_back(std::move(*row));
  }
  PrintCustomTable(header, rows, "No results found.");
}

void PrintCustomTable(const std::optional<Row>& header, const std::vector<Row>& rows, std::string_view emptyMessage) {
  if (rows.empty()) {
    std::cout << emptyMessage << "\n" << std::flush;
    return;
  }
  auto w = NewTabwriter();
  if (header) WriteTabRow(*w, *header);
  for (const Row& row : rows) WriteTabRow(*w, row);
  // Column widths depend on rows still to come, so the writer holds text back until this flush;
  // std::cout is flushed after it.
  w->Flush();
  std::cout << std::flush;
}

void PrintCollection(std::string_view title, const std::vector<ResultItem>& items,
                     const std::vector<std::string>& columns, int limit, int64_t total) {
  // The total is never below the number of items at hand: 10 items with a passed total of 0 print
  // "Total: 10".
  total = std::max(total, static_cast<int64_t>(items.size()));
  if (!title.empty()) std::cout << title << ":\n\n";
  Row headers;
  std::map<std::string, std::string> paths;
  for (const std::string& spec : columns) {
    // The column is split at each '=': "Name=meta.name" gives a header and a path, "name" serves
    // as both, and "a=b=c" has three parts, so it is reported and skipped.
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      size_t eq = spec.find('=', start);
      parts.push_back(spec.substr(start, eq == std::string::npos ? std::string::npos : eq - start));
      if (eq == std::string::npos) break;
      start = eq + 1;
    }
    if (parts.size() >= 3) {
      std::cout << "Invalid column " << EscapeTerminal(spec) << "\n";  // a project file may hold it
      continue;
    }
    const std::string& header = parts[0];
    const std::string& path = parts.size() == 2 ? parts[1] : parts[0];
    // A repeated header keeps the position of its first column but takes the path given last.
    if (paths.find(header) == paths.end()) headers.push_back(header);
    paths[header] = path;
  }
  // With no items but a positive total the table is left out, so "No results found." does not
  // appear above a total that contradicts it.
  if (!headers.empty() && (!items.empty() || total == 0)) {
    std::vector<ResultItem> shown = items;
    // A limit of 0 or less shows all items; without the first test, 0 would cut the list to
    // nothing.
    if (limit >= 1 && static_cast<size_t>(limit) < items.size()) shown.resize(static_cast<size_t>(limit));
    Printtbl(
        shown, headers,
        [&](const ResultItem& item) -> std::optional<Row> {
          Row row;
          for (const std::string& h : headers) {
            std::string text = item.Get(paths[h]).String();
            // The test is on the text and not on the column: whatever parses as a time is shown in
            // the short form, and other text stays as it is.
            auto t = Time::Parse("2006-01-02T15:04:05Z07:00", text);
            row.push_back(t.ok() ? t->Format("Jan _2 15:04:05.000") : text);
          }
          return row;
        });
    std::cout << "\n";
  }
  if (total > 0) std::cout << Sprintf("Total: %d", total) << "\n\n";
  std::cout << std::flush;
}

void PrintInstallInstructions(std::string_view text) {
  ResultItem install = jsonquery::Get(text, "result.install");
  std::string out;
  // When the member is missing or is no object, out stays empty and only a line end is printed.
  if (install.IsObject()) {
    std::vector<std::pair<std::string, std::string>> entries;
    install.ForEach([&](const ResultItem& key, const ResultItem& value) {
      entries.emplace_back(key.str, value.String());
      return true;
    });
    // Sorting by key makes the order independent of the answer's. The keys themselves are not
    // printed, only the values with a blank line between them.
    std::sort(entries.begin(), entries.end());
    for (size_t i = 0; i < entries.size(); i++) {
      if (i) out += "\n\n";
      out += EscapeTerminal(entries[i].second, Layout::Kept);
    }
  }
  std::cout << out << "\n" << std::flush;
}

std::string ShortTime(std::string_view rfc3339) {
  auto t = Time::Parse(Time::RFC3339, rfc3339);
  // Unlike a cell of PrintCollection, text that does not parse is not kept; the default Time is
  // formatted in its place.
  return (t.ok() ? *t : Time()).Format("Jan _2 15:04:05.000");
}

void PrintDeprecationWarning(std::string_view message) {
  // Written to the standard error stream, so a JSON or YAML document on the standard output can
  // still be read by another program.
  std::cerr << Sprintf("Deprecation Warning: %s", message) << "\n\n" << std::flush;
}

}  // namespace tarqo::cmdutil
