/*
 * Checks the sink by replacing the process-wide log writer with one that collects lines, first
 * through a Sink directly and then through the logger installed in the client layer. Writer, level
 * and client logger are shared by the process, so the tests set what they need and put the writer
 * back afterwards.
 */
#include "log/integrations/k8s/sink.h"

#include <gtest/gtest.h>

#include "k8s/logger.h"
#include "log/integrations/k8s/kube_logger.h"
#include "log/log.h"

namespace tarqo::k8s {
namespace {

class Capture final : public log::Writer {
 public:
  ::tarqo::Error Write(std::string_view line) override {
    // Stores a copy, as the view need not outlive the call.
    lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> lines;
};

TEST(Sink, MessagesBecomeEvents) {
  auto capture = std::make_shared<Capture>();
  log::SetWriter(capture);
  log::SetLevel(log::kInfo);
  Sink s = ProcessSink().WithName("client").WithName("watch").WithValues({json::String("kind"), json::String("Pod")});
  EXPECT_TRUE(s.Enabled(0));
  // Verbosity 2 maps to debug, which the info level set above filters out.
  EXPECT_FALSE(s.Enabled(2));
  s.Info(0, "  listing  ", {json::String("n"), json::Float(3)});
  s.Info(4, "hidden");
  s.Error(::tarqo::Error::New("gone"), "watch ended");
  // Three calls were made, but the one at verbosity 4 is dropped.
  ASSERT_EQ(capture->lines.size(), 2u);
  // Shows the order: joined names, then the sink's values, then the call's.
  EXPECT_NE(capture->lines[0].find("\"event\":\"client.watch\",\"kind\":\"Pod\",\"n\":3"), std::string::npos)
      << capture->lines[0];
  EXPECT_NE(capture->lines[0].find("\"message\":\"listing\""), std::string::npos);
  EXPECT_NE(capture->lines[1].find("{\"level\":\"error\",\"error\":\"gone\",\"event\":\"client.watch\""),
            std::string::npos)
      << capture->lines[1];
  // Depths add up, 2 + 1 = 3, and a non-zero sum takes the place of the initial 1.
  EXPECT_EQ(s.WithCallDepth(2).WithCallDepth(1).CallDepth(), 3);
  log::SetWriter(log::StderrWriter());
}

TEST(Sink, ClientLayerLogsThroughTheSink) {
  auto capture = std::make_shared<Capture>();
  log::SetWriter(capture);
  log::SetLevel(log::kInfo);
  InstallKubeLogger();
  auto l = kube::GetLogger();
  EXPECT_TRUE(l->Enabled(0));
  l->Info(0, "v1beta1 is deprecated", {json::String("warning"), json::Bool(true)});
  l->Error(::tarqo::Error::New("refused"), "watch failed", {});
  // The resets come before ASSERT_EQ, which leaves the function when it fails and would skip them.
  kube::SetLogger(nullptr);
  log::SetWriter(log::StderrWriter());
  ASSERT_EQ(capture->lines.size(), 2u);
  EXPECT_NE(capture->lines[0].find("\"warning\":true"), std::string::npos) << capture->lines[0];
  EXPECT_NE(capture->lines[0].find("\"message\":\"v1beta1 is deprecated\""), std::string::npos);
  EXPECT_NE(capture->lines[1].find("\"error\":\"refused\""), std::string::npos) << capture->lines[1];
}

}  // namespace
}  // namespace tarqo::k8s
