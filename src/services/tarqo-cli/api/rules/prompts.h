// The prompts that interactive entry of parameters and properties uses: the
// shared prompts of the command line unless a test installs its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "services/tarqo-cli/cmd/cmdutil/helpers.h"

namespace tarqo::rules {

struct Prompter {
  std::function<std::string(const cmdutil::PromptInput&)> Input;
  std::function<std::string(const std::string& label, const std::vector<std::string>& options)> Select;
  std::function<bool(const std::string& label)> Confirm;
};

// The process-wide prompts (cmdutil's PromptGetInput, PromptGetSelect and
// PromptGetConfirm at first).
Prompter& Prompts();

}  // namespace tarqo::rules
