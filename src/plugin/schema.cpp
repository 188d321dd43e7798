/*
 * Merges the embedded datasource schema files into one table of named schemas, built once on first
 * use and shared by all callers. The files are first put in a fixed walk order; each is then
 * parsed as YAML and its component schemas are added to the table. Schemas marked as data sources
 * are also listed as the alternatives of the put request. BuildSchemas reports a failure, while
 * Schemas gives just the table.
 */
#include "plugin/schema.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "utils/embedded.h"
#include "utils/sprintf.h"
#include "yaml/yaml.h"

namespace tarqo::plugin {

extern const EmbeddedFile kSchemaFiles[];
extern const size_t kSchemaFilesCount;

namespace {

constexpr const char* kPutRequest = "datasources.v1.DatasourcesPutRequest";

// A directory of the embedded tree: its files and sub-directories by name.
struct Dir {
  std::map<std::string, const EmbeddedFile*> files;
  std::map<std::string, Dir> dirs;
};

// The entries of a directory sorted by name, files and directories together.
void WalkDir(const Dir& d, const std::string& prefix, std::vector<const EmbeddedFile*>& out) {
  // Sorting each level by name differs from sorting whole paths: "a/x" comes before "a.yaml" here
  // because "a" sorts before "a.yaml", while as full strings "." sorts before "/". The order
  // matters to the merge, where later files win.
  std::vector<std::string> names;
  for (const auto& [n, _] : d.files) names.push_back(n);
  for (const auto& [n, _] : d.dirs) names.push_back(n);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    auto f = d.files.find(n);
    if (f != d.files.end()) {
      out.push_back(f->second);
    } else {
      WalkDir(d.dirs.at(n), prefix + n + "/", out);
    }
  }
}

std::vector<const EmbeddedFile*> Walked() {
  Dir root;
  for (size_t i = 0; i < kSchemaFilesCount; i++) {
    const EmbeddedFile& f = kSchemaFiles[i];
    std::string_view rest = f.path;
    Dir* d = &root;
    // Takes one directory per slash: "a/b.yaml" steps into "a" and leaves "b.yaml" as the file
    // name.
    for (size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
      d = &d->dirs[std::string(rest.substr(0, slash))];
      rest.remove_prefix(slash + 1);
    }
    d->files[std::string(rest)] = &f;
  }
  std::vector<const EmbeddedFile*> out;
  WalkDir(root, "", out);
  return out;
}

// Allocated once and not freed, so references handed out by Schemas stay valid.
std::map<std::string, json::Json>* table = nullptr;
Error buildError;

void Build() {
  std::vector<std::pair<std::string, std::string>> files;
  for (const EmbeddedFile* f : Walked()) files.emplace_back(f->path, std::string(f->Bytes()));
  auto merged = MergeSchemas(files);
  if (!merged.ok()) {
    buildError = merged.error();
    // An empty table is still set on failure, because Schemas dereferences the pointer without a
    // check.
    table = new std::map<std::string, json::Json>();
    return;
  }
  table = new std::map<std::string, json::Json>(std::move(*merged));
}

std::once_flag built;

}  // namespace

std::vector<std::string> SchemaFiles() {
  std::vector<std::string> out;
  for (const EmbeddedFile* f : Walked()) out.emplace_back(f->path);
  return out;
}

Result<std::map<std::string, json::Json>> MergeSchemas(const std::vector<std::pair<std::string, std::string>>& files) {
  std::map<std::string, json::Json> out;
  json::Array choices = json::NewArraySlice();
  for (const auto& [path, text] : files) {
    auto doc = yaml::Parse(text);
    if (!doc.ok()) return Errorf("datasource schema %s: %w", path, doc.error());
    json::Object schemas = doc->AsObject().Value("components").AsObject().Value("schemas").AsObject();
    // A file without component schemas is skipped and is not an error.
    if (!schemas) continue;
    schemas.ForEach([&](std::string_view name, const json::File& schema) {
      json::Object s = schema.AsObject();
      if (s && s.valueImpl("x-datasource")) {
        choices.Append(json::NewObject({{"$ref", json::String("#/components/schemas/" + std::string(name))}}));
      }
      // When two files define the same name, the later one replaces the earlier.
      out[std::string(name)] = schema.AsJson();
    });
  }
  // Looked up only after all files are merged, since any of them may define it.
  auto put = out.find(kPutRequest);
  if (put == out.end() || !put->second.IsObject()) return Errorf("datasource schema %s is missing", kPutRequest);
  // The alternatives are set on a copy, which then replaces the table's entry.
  json::Object request = put->second.AsObject().Clone(false);
  request.Set("oneOf", choices);
  put->second = request;
  return out;
}

// The work runs once, so later calls return the same outcome, failure included.
Error BuildSchemas() {
  std::call_once(built, Build);
  return buildError;
}

// Does not report a failed build: the map is then empty, and BuildSchemas gives the reason.
const std::map<std::string, json::Json>& Schemas() {
  std::call_once(built, Build);
  return *table;
}

}  // namespace tarqo::plugin
