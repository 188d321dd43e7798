/*
 * Builds the one shared, replaceable set of prompts on first use and never frees it, so the
 * returned reference stays valid even during exit.
 */
#include "services/tarqo-cli/api/rules/prompts.h"

namespace tarqo::rules {

Prompter& Prompts() {
  static Prompter* p = new Prompter{
      [](const cmdutil::PromptInput& in) { return cmdutil::PromptGetInput(in); },
      [](const std::string& label, const std::vector<std::string>& options) {
        return cmdutil::PromptGetSelect(label, options, std::nullopt, "");
      },
      [](const std::string& label) { return cmdutil::PromptGetConfirm(label); },
  };
  return *p;
}

}  // namespace tarqo::rules
