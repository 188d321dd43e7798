/*
 * Checks the lookup rules of the configuration stores: which error text a missing path gives, how
 * setting names become paths, and how the text and document stores work together. The stores are
 * shared by the whole process, so the tests call ResetForTest before they rely on the contents.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include "utils/ferrors/ferrors.h"

namespace tarqo::config {
namespace {

// The cast proves that the missing path came back as an ErrConfiguration and not as a value that
// fails later. The config root prints as "" because the reset cleared it.
TEST(Config, MissingPathsAnswerWithTheirDefaults) {
  ResetForTest();
  auto v = Config("/settings/domain");
  auto* missing = dynamic_cast<const ErrConfiguration*>(v.get());
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->Message(), "error for configuration \"/settings/domain\" in config root \"\"");
  auto got = v->Get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "error for configuration \"/settings/domain\" in config root \"\": configuration not found");
  EXPECT_TRUE(Is(got.error(), ErrConfigurationNotFound()));
  EXPECT_EQ(v->ValueOrDefault("d"), "d");
  EXPECT_NE(As<ErrConfiguration>(missing->AsError()), nullptr);
}

// The message nests three layers: the Settings prefix, the path's own message and the base error.
// Is still finds the base error through both wrappers.
TEST(Config, SettingsCleansThePathAndWrapsFailures) {
  ResetForTest();
  auto s = Settings("domain");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "failed to get setting value \"/settings/domain\": error for configuration \"/settings/domain\" in "
            "config root \"\": configuration not found");
  EXPECT_TRUE(Is(s.error(), ErrConfigurationNotFound()));

  SetValue("/settings/x", "1");
  SetValue("/y", "up");
  SetValue("/settings/empty", "");
  // The name is joined as "/settings//x", and cleaning drops the doubled slash.
  EXPECT_EQ(*Settings("/x"), "1");
  EXPECT_EQ(*Settings("a/../x"), "1");
  // "/settings/../../y" has one more ".." than it has parents; the extra one stops at the root,
  // leaving "/y".
  EXPECT_EQ(*Settings("../../y"), "up");
  // The same empty value gives the default here but a successful empty string from Get.
  EXPECT_EQ(Config("/settings/empty")->ValueOrDefault("def"), "def");
  EXPECT_EQ(*Config("/settings/empty")->Get(), "");
  SetConfigRoot("root");
  EXPECT_EQ(Settings("nope").error().Message(),
            "failed to get setting value \"/settings/nope\": error for configuration \"/settings/nope\" in config "
            "root \"root\": configuration not found");
  ResetForTest();
}

TEST(Config, PropertiesOfDocuments) {
  ResetForTest();
  auto missing = Config("/creds");
  EXPECT_EQ(missing->Property("/a").error().Message(),
            "error for configuration \"/creds\" in config root \"\": configuration not found");
  SetValue("/creds", "x");
  auto present = Config("/creds");
  auto noDoc = present->Property("/a");
  EXPECT_EQ(noDoc.error().Message(), "cannot get config for file \"/creds\": configuration value not found");
  EXPECT_TRUE(Is(noDoc.error(), ErrConfigurationValueNotFound()));
  // The document is added after present was made. The lookup below still finds it, because the
  // value holds just the path and reads the store at each call.
  SetDocument("/creds", json::NewObject({{"a", json::NewObject({{"b", json::String("v")}})}}));
  EXPECT_EQ(present->Property("/a/b")->Text(), "v");
  EXPECT_TRUE(Is(present->Property("/a/c").error(), json::ErrPathNotFound()));
  // Only the text store decides: a path with a document but no value is missing.
  SetDocument("/only-doc", json::NewObject());
  EXPECT_NE(dynamic_cast<const ErrConfiguration*>(Config("/only-doc").get()), nullptr);
  ResetForTest();
}

}  // namespace
}  // namespace tarqo::config
