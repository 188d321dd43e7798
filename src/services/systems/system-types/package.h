// Rendered policy packages: a Package is one policy folder of a system, a
// stack, a type library or a metadata root, holding its modules. Both
// records are immutable values, copied freely.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarqo::apis::systems::v1 {
struct Module;
}  // namespace tarqo::apis::systems::v1

namespace tarqo::systemtypes {

// One module of a package: a Rego module (named without ".rego") or a data
// document named "data.json" or "data.yaml".
class ModuleDefinition {
 public:
  ModuleDefinition() = default;
  ModuleDefinition(std::string name, std::string content, bool readOnly)
      : name_(std::move(name)), content_(std::move(content)), readOnly_(readOnly) {}

  // The file name: the name itself for "data.json" and "data.yaml", else the
  // name followed by ".rego" (whatever it already ends with).
  std::string Name() const;
  // The name as given.
  const std::string& RawName() const { return name_; }
  const std::string& Content() const { return content_; }
  bool ReadOnly() const { return readOnly_; }

 private:
  std::string name_;
  std::string content_;
  bool readOnly_ = false;
};

ModuleDefinition NewModuleDefinition(std::string name, std::string content, bool readOnly);

class Package {
 public:
  Package() = default;
  Package(std::string rootNamespace, std::string id, std::string pkg, std::vector<ModuleDefinition> modules)
      : rootNamespace_(std::move(rootNamespace)), id_(std::move(id)), pkg_(std::move(pkg)), modules_(std::move(modules)) {}

  // The package's store identity: the package path when there is no owner
  // id, or when the root is not "systems" and the path already begins with
  // the root's text; else root/id/path (systems are always qualified).
  std::string Id() const;
  const std::string& RootNamespace() const { return rootNamespace_; }
  const std::string& OwnerId() const { return id_; }
  // The package path, "/"-separated.
  const std::string& PackagePath() const { return pkg_; }
  const std::vector<ModuleDefinition>& Modules() const { return modules_; }
  // One module record per module (file name, read-only flag), sorted by name.
  std::vector<apis::systems::v1::Module> ModulesList() const;
  // Module texts by file name; with withId the names are prefixed with
  // Id() and "/" unless they already begin with it. A later module of the
  // same name wins.
  std::map<std::string, std::string> ModulesContent(bool withId) const;
  // "systems/x1/rules/([main tests])".
  std::string String() const;

 private:
  std::string rootNamespace_;
  std::string id_;
  std::string pkg_;
  std::vector<ModuleDefinition> modules_;
};

Package NewPackage(std::string rootNamespace, std::string id, std::string pkg, std::vector<ModuleDefinition> modules);

}  // namespace tarqo::systemtypes
