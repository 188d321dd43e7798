// The datasources API descriptions built into the program, merged at start
// into one table of schemas. In it the put request of datasources is a choice
// ("oneOf") of every schema marked with "x-datasource".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "json/value.h"
#include "utils/ferrors/result.h"

namespace tarqo::plugin {

// The embedded files in walk order: each directory's entries sorted by name,
// sub-directories walked where they are met.
std::vector<std::string> SchemaFiles();

// Schema name to schema, from every file in walk order (a later file's
// schema of a name replaces an earlier one), with the oneOf of
// "datasources.v1.DatasourcesPutRequest" filled. Built once, on first use or
// at start-up (BuildSchemas); the embedded files always parse in a correct
// build.
Error BuildSchemas();
const std::map<std::string, json::Json>& Schemas();

// The table of a set of files given as (path, YAML text), in that order.
Result<std::map<std::string, json::Json>> MergeSchemas(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace tarqo::plugin
