// Request records of the API client's routes that are not service API
// records of their own: what the commands hand to a route method.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "utils/time.h"

namespace tarqo::api {

// The decision search of PostLog; sent as {"system", "result_kind", "search"}.
struct GetLogInput {
  std::string SystemID;
  std::vector<std::string> ResultKinds;
  std::string Search;
};

// One metric's series since StartTime. Type names the route, never the body.
struct GetTimeseriesInput {
  std::string Type;
  std::string System;
  Time StartTime;
};
TARQO_JSON_FIELDS(GetTimeseriesInput, {"system", &T::System, json::OmitEmpty}, {"start_time", &T::StartTime});

struct CopyBundleInput {
  std::string SourceSystemId;
  int64_t Version = 0;
};
TARQO_JSON_FIELDS(CopyBundleInput, {"source_system_id", &T::SourceSystemId}, {"version", &T::Version});

struct ActivateBundleInput {
  std::string PolicyType;
  std::string Revision;
  int64_t Version = 0;
};
TARQO_JSON_FIELDS(ActivateBundleInput, {"id", &T::PolicyType}, {"revision", &T::Revision},
                  {"version", &T::Version});

struct PostDataDraftInput {
  std::map<std::string, std::string> RegoModules;  // module path to Rego text
};
TARQO_JSON_FIELDS(PostDataDraftInput, {"rego_modules", &T::RegoModules, json::OmitEmpty});

// The options of `get system`; no route takes it.
struct GetSystemInput {
  std::string Name;
  bool Compact = false;
};

// One time-series sample as the service returns it.
struct Point {
  Time Timestamp;
  int64_t Value = 0;
};
TARQO_JSON_FIELDS(Point, {"timestamp", &T::Timestamp}, {"value", &T::Value});

}  // namespace tarqo::api
