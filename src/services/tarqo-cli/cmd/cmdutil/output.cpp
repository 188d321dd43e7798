#include "services/tarqo-cli/cmd/cmdutil/output.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>

#include "json/decode.h"
#include "json/number.h"
#include "json/write.h"
#include "utils/sprintf.h"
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

// Integer texts whose value a double cannot hold exactly.
bool IsBigInteger(std::string_view text) {
  size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
  if (i >= text.size()) return false;
  for (size_t k = i; k < text.size(); k++) {
    if (text[k] < '0' || text[k] > '9') return false;
  }
  std::string_view digits = text.substr(i);
  constexpr std::string_view kLimit = "9007199254740992";  // 2^53
  if (digits.size() != kLimit.size()) return digits.size() > kLimit.size();
  return digits > kLimit;
}

// Numbers as Go's decoder into interface{} leaves them (float64); false
// when one lies beyond the double range (Go's decoder refuses the text).
bool ToDoubles(const json::Json& v, bool keepBigIntegers, json::Json* out) {
  if (v.IsFloat()) {
    if (keepBigIntegers && IsBigInteger(v.Text())) {
      *out = v;
      return true;
    }
    auto d = json::ParseDouble(v.Text());
    if (!d) return false;
    *out = json::Float(*d);
    return true;
  }
  if (v.IsObject()) {
    json::Object obj = json::NewObject();
    bool ok = true;
    v.AsObject().ForEach([&](std::string_view name, const json::File& m) {
      json::Json conv;
      if (!m.IsJson() || !ToDoubles(m.AsJson(), keepBigIntegers, &conv)) {
        ok = false;
        return false;
      }
      obj.Set(name, conv);
      return true;
    });
    *out = obj;
    return ok;
  }
  if (v.IsArray()) {
    json::Array arr = json::NewArraySlice();
    bool ok = true;
    v.AsArray().ForEach([&](int64_t, const json::File& e) {
      json::Json conv;
      if (!e.IsJson() || !ToDoubles(e.AsJson(), keepBigIntegers, &conv)) {
        ok = false;
        return false;
      }
      arr.Append(conv);
      return true;
    });
    *out = arr;
    return ok;
  }
  *out = v;
  return true;
}

// The value at path decoded with numbers as doubles; absent when the text
// there is not JSON.
json::Json Decoded(std::string_view text, std::string_view path, bool keepBigIntegers) {
  std::string raw = path.empty() ? std::string(text) : jsonquery::Get(text, path).raw;
  auto v = json::DecodeText(raw);
  if (!v.ok()) return json::Json();
  json::Json out;
  if (!ToDoubles(*v, keepBigIntegers, &out)) return json::Json();
  return out;
}

void Indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void WriteIndented(std::string& out, const json::Json& v, int depth) {
  if (v.IsObject()) {
    json::Object obj = v.AsObject();
    if (obj.Len() == 0) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    obj.ForEach([&](std::string_view name, const json::File& m) {
      if (!first) out += ',';
      first = false;
      Indent(out, depth + 1);
      json::AppendQuoted(out, name, json::Escape::HTMLSafe);
      out += ": ";
      WriteIndented(out, m.AsJson(), depth + 1);
    });
    Indent(out, depth);
    out += '}';
  } else if (v.IsArray()) {
    json::Array arr = v.AsArray();
    if (arr.Len() == 0) {
      out += "[]";
      return;
    }
    out += '[';
    arr.ForEach([&](int64_t i, const json::File& e) {
      if (i) out += ',';
      Indent(out, depth + 1);
      WriteIndented(out, e.AsJson(), depth + 1);
    });
    Indent(out, depth);
    out += ']';
  } else if (v.IsString()) {
    json::AppendQuoted(out, v.Text(), json::Escape::HTMLSafe);
  } else if (v.IsFloat()) {
    out += v.Text();
  } else if (v.IsBool()) {
    out += v.BoolValue() ? "true" : "false";
  } else {
    out += "null";
  }
}

Time ParseRFC3339(const std::string& text) {
  auto t = Time::Parse("2006-01-02T15:04:05Z07:00", text);
  return t.ok() ? *t : Time();
}

}  // namespace

Error EnumFlag::Set(std::string_view text) {
  for (const std::string& v : values_) {
    if (v == text) {
      value_ = v;
      return {};
    }
  }
  return Errorf("must be one of %s", Braced(values_));
}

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
  static auto* p = new std::shared_ptr<EnumFlag>(NewEnumFlag({"json", "yaml", "table"}, 2));
  return *p;
}

std::shared_ptr<EnumFlag>& OutputExtendedFlagPtr() {
  static auto* p = new std::shared_ptr<EnumFlag>(NewEnumFlag({"json", "yaml", "table", "jsonpath"}, 2));
  return *p;
}

}  // namespace

EnumFlag& OutputFlag() { return *OutputFlagPtr(); }
EnumFlag& OutputExtendedFlag() { return *OutputExtendedFlagPtr(); }

void AddOutputFlag(cmdline::Command& cmd) {
  cmd.Flags().Var(OutputFlagPtr(), "output", "o", "format to output the results in");
}

void AddOutputExtendedFlag(cmdline::Command& cmd) {
  cmd.Flags().Var(OutputExtendedFlagPtr(), "output", "o", "output the results in the specified format");
}

std::string Stabbed(const Row& row) {
  std::string out;
  for (size_t i = 0; i < row.size(); i++) {
    if (i) out += '\t';
    out += row[i];
  }
  return out;
}

std::unique_ptr<tabwriter::Writer> NewTabwriter() {
  return std::make_unique<tabwriter::Writer>(std::cout, 0, 4, 3, ' ', 0);
}

void WriteTabRow(tabwriter::Writer& w, const Row& cells) { w.Write(Stabbed(cells) + "\n"); }

std::vector<ResultItem> Results(std::string_view text, std::string_view path) {
  return jsonquery::Get(text, path).Array();
}

void Printj(std::string_view text, std::string_view path) {
  json::Json v = Decoded(text, path, true);
  if (!v) return;
  std::string out;
  WriteIndented(out, v, 0);
  std::cout << out << "\n" << std::flush;
}

void Printj2y(std::string_view text, std::string_view path) {
  json::Json v = Decoded(text, path, false);
  if (!v) return;
  yaml::WriteOptions opts;
  opts.numbersAsDoubles = true;
  std::cout << yaml::Marshal(v, opts) << "\n" << std::flush;
}

void Sort(const By& by, std::vector<ResultItem>& items) { std::sort(items.begin(), items.end(), by); }

bool SortByLogTimestamp(const ResultItem& a, const ResultItem& b) {
  return ParseRFC3339(a.Get("timestamp").String()).Before(ParseRFC3339(b.Get("timestamp").String()));
}

bool SortByTimeseriesDate(const ResultItem& a, const ResultItem& b) {
  return ParseRFC3339(a.Get("date").String()).Before(ParseRFC3339(b.Get("date").String()));
}

By SortByField(std::string path) {
  return [path = std::move(path)](const ResultItem& a, const ResultItem& b) {
    return a.Get(path).String() < b.Get(path).String();
  };
}

void PrintResults(std::string_view format, std::string_view text, std::string_view path, const By& order,
                  const Row& header, const RowFunc& rowFn) {
  if (format == "json") {
    Printj(text, path);
  } else if (format == "yaml") {
    Printj2y(text, path);
  } else if (format == "table") {
    std::vector<ResultItem> items = Results(text, path);
    if (order) Sort(order, items);
    Printtbl(items, header, rowFn);
  }
}

void Printtbl(const std::vector<ResultItem>& items, const Row& header, const RowFunc& rowFn) {
  std::vector<Row> rows;
  for (const ResultItem& item : items) {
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
  w->Flush();
  std::cout << std::flush;
}

void PrintCollection(std::string_view title, const std::vector<ResultItem>& items,
                     const std::vector<std::string>& columns, int limit) {
  if (!title.empty()) std::cout << title << ":\n\n";
  Row headers;
  std::map<std::string, std::string> paths;
  for (const std::string& spec : columns) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      size_t eq = spec.find('=', start);
      parts.push_back(spec.substr(start, eq == std::string::npos ? std::string::npos : eq - start));
      if (eq == std::string::npos) break;
      start = eq + 1;
    }
    if (parts.size() >= 3) {
      std::cout << "Invalid column " << spec << "\n";
      continue;
    }
    const std::string& header = parts[0];
    const std::string& path = parts.size() == 2 ? parts[1] : parts[0];
    if (paths.find(header) == paths.end()) headers.push_back(header);
    paths[header] = path;
  }
  if (!headers.empty()) {
    std::vector<ResultItem> shown = items;
    if (limit >= 1 && static_cast<size_t>(limit) < items.size()) shown.resize(static_cast<size_t>(limit));
    Printtbl(
        shown, headers,
        [&](const ResultItem& item) -> std::optional<Row> {
          Row row;
          for (const std::string& h : headers) {
            std::string text = item.Get(paths[h]).String();
            auto t = Time::Parse("2006-01-02T15:04:05Z07:00", text);
            row.push_back(t.ok() ? t->Format("Jan _2 15:04:05.000") : text);
          }
          return row;
        });
    std::cout << "\n";
  }
  if (!items.empty()) std::cout << Sprintf("Total: %d", items.size()) << "\n\n";
  std::cout << std::flush;
}

void PrintInstallInstructions(std::string_view text) {
  ResultItem install = jsonquery::Get(text, "result.install");
  std::string out;
  if (install.IsObject()) {
    std::vector<std::pair<std::string, std::string>> entries;
    install.ForEach([&](const ResultItem& key, const ResultItem& value) {
      entries.emplace_back(key.str, value.String());
      return true;
    });
    std::sort(entries.begin(), entries.end());
    for (size_t i = 0; i < entries.size(); i++) {
      if (i) out += "\n\n";
      out += entries[i].second;
    }
  }
  std::cout << out << "\n" << std::flush;
}

void PrintDeprecationWarning(std::string_view message) {
  std::cerr << Sprintf("Deprecation Warning: %s", message) << "\n\n" << std::flush;
}

}  // namespace tarqo::cmdutil
