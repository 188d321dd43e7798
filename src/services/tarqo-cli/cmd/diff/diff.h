// The hidden `diff` command group: a template system type's policies
// rendered in memory against what the service holds, one unified diff per
// policy file in path order.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "cmdline/command.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo::templates {
struct SystemType;
}
namespace tarqo::commitlog {
class Registry;
}

namespace tarqo::diff {

std::unique_ptr<cmdline::Command> Cmd();

// Policy files by path ("<package or policy id>/<module file>").
using PolicyFiles = std::map<std::string, std::string>;

// Writes the unified diff of every path of either side, in byte order, with
// the labels glued to the path ("template:a/b.rego"); each text is compared
// with a final newline, and a path missing on one side compares with no
// lines. Equal files write nothing; each diff is followed by a newline.
void diff(const PolicyFiles& left, const PolicyFiles& right, std::string_view leftLabel, std::string_view rightLabel,
          std::ostream& out);

// Downloads the package of a type ("template.<name>:<major>.<minor>") from
// the service and imports it into the context's tenant over registry.
Result<templates::SystemType> importTemplatePackage(const Context& ctx, const std::string& typeName,
                                                    const std::shared_ptr<commitlog::Registry>& registry);

// The type's library policies rendered, under "<package id>/<module file>".
Result<PolicyFiles> typelibModules(const Context& ctx, const templates::SystemType& type);

}  // namespace tarqo::diff
