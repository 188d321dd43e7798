/*
 * Registers one category twice and checks that lookup returns the second factory and spec. Each
 * factory fails with its own name as the error text, which shows which one was called;
 * "on_premises" is the key that marks the second spec.
 */
#include <gtest/gtest.h>

#include "plugin/plugin.h"

namespace tarqo::plugin {
namespace {

TEST(Registry, ALaterRegistrationReplacesTheEarlier) {
  EXPECT_FALSE(LookupDatasource("test/registry"));
  auto factory = [](std::string name) -> Factory {
    return [name](const Context&, const FactoryArgs&) -> Result<std::shared_ptr<Plugin>> { return Error::New(name); };
  };
  RegisterDatasource("test/registry", factory("first"), NewConfigSpec("test/registry"));
  RegisterDatasource("test/registry", factory("second"), NewCommonConfig(NewConfigSpec("test/registry")));
  auto r = LookupDatasource("test/registry");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->category, "test/registry");
  EXPECT_EQ(r->spec.count("on_premises"), 1u);
  EXPECT_EQ(r->factory(Context(), FactoryArgs()).error().Message(), "second");
}

}  // namespace
}  // namespace tarqo::plugin
