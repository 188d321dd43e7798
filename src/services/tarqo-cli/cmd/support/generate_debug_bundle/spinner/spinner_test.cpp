/*
 * Checks the status line of a step that succeeded without being started, and of one that was
 * started, given an error and stopped, where the error text must follow indented on a second line.
 */
#include "services/tarqo-cli/cmd/support/generate_debug_bundle/spinner/spinner.h"

#include <gtest/gtest.h>

namespace tarqo::support::spinner {
namespace {

TEST(Spinner, StatusLines) {
  auto ok = Spinner::New("action: k8s/version.json");
  EXPECT_EQ(ok->StatusLine(), " done  action: k8s/version.json");
  auto failed = Spinner::New("action: k8s/logs");
  failed->Start().WithErr(Error::New("failed to list pods: boom"));
  failed->Stop();
  EXPECT_EQ(failed->StatusLine(), " error action: k8s/logs\n  failed to list pods: boom");
}

}  // namespace
}  // namespace tarqo::support::spinner
