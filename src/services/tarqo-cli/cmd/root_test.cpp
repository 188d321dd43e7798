#include "services/tarqo-cli/cmd/root.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline/command.h"

namespace tarqo::cli {
namespace {

struct Summary {
  std::string use, shortText, deprecated;
  std::vector<std::string> aliases, suggestFor;
  bool hidden;
  bool operator==(const Summary&) const = default;
};

std::vector<Summary> Summaries(const cmdline::Command& root) {
  std::vector<Summary> out;
  for (const auto& c : root.Commands()) {
    out.push_back({c->Use, c->Short, c->Deprecated, c->Aliases, c->SuggestFor, c->Hidden});
  }
  return out;
}

// The root lists and finds its groups by summaries before building them: each
// must be what the group's own command says, or help, aliases and
// suggestions would change once a group is built.
TEST(Root, GroupSummariesMatchTheBuiltGroups) {
  // Kept for the process's life, as Execute keeps its roots: the groups own
  // values that only the tree reaches.
  static cmdline::Command* root = cmdTarqo().release();
  ASSERT_EQ(root->Commands().size(), 12u);
  for (const auto& c : root->Commands()) EXPECT_TRUE(c->IsPlaceholder()) << c->Name();
  std::vector<Summary> before = Summaries(*root);
  std::string help = root->HelpText();

  root->BuildAll();
  for (const auto& c : root->Commands()) {
    EXPECT_FALSE(c->IsPlaceholder()) << c->Name();
    EXPECT_TRUE(c->Runnable() || c->HasAvailableSubCommands()) << c->Name();
  }
  std::vector<Summary> after = Summaries(*root);
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); i++) EXPECT_TRUE(before[i] == after[i]) << before[i].use;
  EXPECT_EQ(root->HelpText(), help);
}

}  // namespace
}  // namespace tarqo::cli
