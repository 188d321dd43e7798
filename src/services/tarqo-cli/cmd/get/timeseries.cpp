// get timeseries: decision metrics over time, one column per metric.
#include <algorithm>
#include <iostream>
#include <map>

#include "cmd/cmd.h"
#include "json/write.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/api/inputs.h"
#include "services/tarqo-cli/cmd/cmdutil/helpers.h"
#include "services/tarqo-cli/cmd/cmdutil/output.h"
#include "services/tarqo-cli/cmd/get/get.h"
#include "services/tarqo-cli/cmd/get/internal.h"
#include "utils/sprintf.h"
#include "yaml/yaml.h"

namespace tarqo::get {

namespace {

// Fetches decision metrics, one request per metric name, and prints them as JSON, YAML or a table.
// PreRun turns --from and the arguments into a start time and a list of names, which RunTimeseries
// expects to find in the shared options. The answers are gathered in a Series, keyed by metric
// name, and one of the three printers gets the whole of it. Printing starts only after the last
// request, so a failed one leaves no partial output.
struct TimeseriesOptions {
  std::string system;
  std::string from;
  Time start;
  std::vector<std::string> metrics;
};

using Series = std::map<std::string, std::vector<api::Point>>;

// Metrics come in the byte order of the map's keys. One with a single sample gives
// {"deny":[{"timestamp":"...","value":3}]}, one without samples an empty list.
void PrintJSON(const Series& series) {
  std::string text = "{";
  for (const auto& [name, points] : series) {
    // Text longer than the opening brace means a metric is already written, so a comma is due.
    if (text.size() > 1) text += ',';
    json::AppendQuoted(text, name, json::Escape::HTMLSafe);
    text += ":[";
    for (size_t i = 0; i < points.size(); i++) {
      if (i) text += ',';
      text += "{\"timestamp\":";
      json::AppendQuoted(text, points[i].Timestamp.Format(Time::RFC3339Nano), json::Escape::HTMLSafe);
      text += Sprintf(",\"value\":%d}", points[i].Value);
    }
    text += "]";
  }
  text += "}";
  cmdutil::Printj(text, "");
}

void PrintYAML(const Series& series) {
  std::vector<std::string> names;
  for (const auto& entry : series) names.push_back(entry.first);
  // The map's byte order is replaced by the YAML writer's own key order, so metrics may be listed
  // differently than in JSON.
  std::sort(names.begin(), names.end(), yaml::NaturalLess);
  yaml::Node doc = yaml::Node::Mapping();
  for (const std::string& name : names) {
    yaml::Node list = yaml::Node::Sequence();
    for (const api::Point& p : series.at(name)) {
      list.Append(yaml::Node::Mapping({{"timestamp", yaml::Node::Plain(p.Timestamp.Format(Time::RFC3339Nano))},
                                       {"value", yaml::Node::Number(std::to_string(p.Value))}}));
    }
    doc.Add(name, std::move(list));
  }
  cmdutil::PrintDocument(yaml::Write(doc) + "\n");
}

// One row per sample time, earliest first; a metric without a sample at a
// time leaves its cell empty. A metric with several samples at one time
// fills as many rows of that time.
void PrintTable(const Series& series) {
  cmdutil::Row header{"TIMESTAMP"};
  // Per time: per metric (in column order), its values at that time.
  std::map<std::pair<int64_t, int>, std::pair<Time, std::vector<std::vector<int64_t>>>> byTime;
  // Index of the current metric in each cells vector. It advances for a metric without samples
  // too, as that one also has a header; otherwise later values would land under the wrong name.
  size_t column = 0;
  for (const auto& [name, points] : series) {
    header.push_back(cmdutil::ToUpper(name));
    for (const api::Point& p : points) {
      // Keyed by the instant, not by its text: 12:00:00Z and 14:00:00+02:00 share one entry.
      auto& [time, cells] = byTime[{p.Timestamp.Unix(), p.Timestamp.Nanosecond()}];
      // Empty cells mark an entry just created by the lookup. It gets a slot for every metric at
      // once, so the index below is in range.
      if (cells.empty()) {
        time = p.Timestamp;
        cells.resize(series.size());
      }
      cells[column].push_back(p.Value);
    }
    column++;
  }
  std::vector<cmdutil::Row> rows;
  for (const auto& [instant, entry] : byTime) {
    const auto& [time, cells] = entry;
    // The metric with the most values at this time sets the number of rows: deny with 1 and 2 and
    // error with 5 give two rows, the second with an empty error cell.
    size_t lines = 0;
    for (const auto& values : cells) lines = std::max(lines, values.size());
    for (size_t k = 0; k < lines; k++) {
      // Only the table converts to local time; the JSON and YAML printers format the timestamp as
      // it was parsed.
      cmdutil::Row row{time.Local().Format(Time::Stamp)};
      for (const auto& values : cells) row.push_back(k < values.size() ? std::to_string(values[k]) : "");
      rows.push_back(std::move(row));
    }
  }
  cmdutil::PrintCustomTable(header, rows, "No results found.");
}

// Stops at the first request that fails. A name given twice is requested twice, but the second
// answer replaces the first under the same key, so it stays one column.
Error RunTimeseries(TimeseriesOptions& o) {
  std::vector<std::string> names = o.metrics;
  std::sort(names.begin(), names.end());
  Series series;
  for (const std::string& name : names) {
    TARQO_ASSIGN_OR_RETURN(std::string body,
                           api::GlobalClient().GetTimeseries(api::GetTimeseriesInput{name, o.system, o.start}));
    std::vector<cmdutil::ResultItem> items = cmdutil::Results(body, "result.data");
    // JSON and YAML list the points in this order. The table orders the times itself and relies on
    // it only among values of one time.
    cmdutil::Sort(cmdutil::SortByTimeseriesDate, items);
    std::vector<api::Point> points;
    for (const cmdutil::ResultItem& item : items) {
      auto t = Time::Parse(Time::RFC3339, item.Get("date").str);
      // A date that does not parse does not end the run: the value is kept, with a default Time.
      points.push_back(api::Point{t.ok() ? *t : Time(), item.Get("value").Int()});
    }
    series[name] = std::move(points);
  }
  std::string format = cmdutil::OutputFlag().String();
  if (format == "json") {
    PrintJSON(series);
  } else if (format == "yaml") {
    PrintYAML(series);
  } else {
    // Any format other than json and yaml ends up here.
    PrintTable(series);
  }
  return {};
}

}  // namespace

std::unique_ptr<cmdline::Command> TimeseriesCmd() {
  // Filled by the flags and PreRun, read by Run; the lambdas share ownership because they outlive
  // this function.
  auto opts = std::make_shared<TimeseriesOptions>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "timeseries TYPE [flags]";
  c->Aliases = {"tm"};
  c->Short = "Display policy decision timeseries";
  c->Long = cmd::lineFmt("", "", "Display policy decision metrics as timeseries.");
  c->Example = cmd::lineFmt("  ", "", R"(
    # Display all metrics of all systems
    > tarqo get timeseries

    # Display all metrics of one system
    > tarqo get timeseries --system 7c3e9d2a1f0b4c5d8e6f

    # Display one metric
    > tarqo get timeseries deny

    # Display the metrics of the last three hours
    > tarqo get timeseries --from -3h

    # Display the metrics since a moment
    > tarqo get timeseries --from 2019-02-01T00:00:00Z
  )");
  c->DisableFlagsInUseLine = true;
  c->Args = cmdline::ArbitraryArgs();
  c->Flags().String(&opts->system, "system", "s", "", "filter results to this system");
  c->Flags().String(&opts->from, "from", "f", "-15m",
                    Sprintf("duration or timestamp to return results from. format: -1h30m|%s", Time::RFC3339));
  cmdutil::AddOutputFlag(*c);
  c->PreRun = [opts](cmdline::Command&, const cmdline::Args& args) -> Error {
    // A duration is tried first, then a timestamp. The default -15m takes the same path as a typed
    // value.
    if (auto d = ParseDuration(opts->from); d.ok()) {
      // The duration is added with its sign, so the past needs a minus: -3h at 12:00 starts at
      // 09:00.
      opts->start = Time::Now().Add(*d);
    } else if (auto t = Time::Parse(Time::RFC3339, opts->from); t.ok()) {
      opts->start = *t;
    } else {
      return Error::New("failed to parse duration or time.RFC3339");
    }
    // Names are taken as typed, with no check against a list; the three here stand in only when
    // none is given.
    opts->metrics = args.empty() ? std::vector<std::string>{"decision", "deny", "error"} : args;
    return {};
  };
  c->Run = [opts](cmdline::Command&, const cmdline::Args&) -> Error { return RunTimeseries(*opts); };
  return c;
}

}  // namespace tarqo::get
