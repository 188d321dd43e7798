// The older forms of the validate commands, kept callable but out of the
// listings: log-replay (one draft file, Kubernetes admission decisions),
// monitor (stored monitoring failures) and unit-test (stored unit tests,
// with draft files or with drafts found on disk).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/command.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace tarqo::validate::deprecated {

std::unique_ptr<cmdline::Command> LogReplayCmd();
std::unique_ptr<cmdline::Command> MonitorCmd();
std::unique_ptr<cmdline::Command> UnitTestCmd();

// The store key of a draft module of a system: "systems/<id>/", the segments
// of its package path after the data root, and once more the last segment
// with ".rego" (package a.b gives "systems/<id>/a/b/b.rego"). A text that is
// no Rego module fails with the parser's error.
Result<std::string> keyName(std::string_view system, std::string_view text);

// Replays the system's decisions against one draft file and prints the samples, oldest first.
Error runValidateLogReplay(std::string_view output, std::string_view system, const std::string& file,
                           Duration lookBack, int maxSamples);
// The stored monitoring failures of a system.
Error RunValidateMonitor(std::string_view output, std::string_view system);
// The unit tests of a system, with the files as drafts (none: the stored
// policies alone); failing or erroring tests give "failed: %d failures, %d
// errors" after printing, in every output form.
Error runValidateUnitTest(std::string_view output, std::string_view system, const std::vector<std::string>& files);
// The unit tests of every system with a git origin, drafts being the ".rego"
// files below the origin's path in the working directory; failing or
// erroring tests give "Tests failed for ..." after printing, in every
// output form.
Error runValidateUnitTestForRepo(std::string_view output);

}  // namespace tarqo::validate::deprecated
