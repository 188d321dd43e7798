/*
 * Runs the token lookup against the in-memory provider, whose queued errors and counters show
 * which path was taken. One provider serves all the steps, so secrets and made ids carry over from
 * one to the next.
 */
#include "services/systems/configurator/tokens/tokens.h"

#include <gtest/gtest.h>

#include "services/systems/configurator/tokens/memory_provider.h"
#include "utils/io.h"
#include "utils/sprintf.h"

namespace tarqo::tokens {
namespace {

apis::tokens::v1::Token Typed(std::string id) {
  apis::tokens::v1::Token t;
  t.Id = std::move(id);
  t.Description = "assets";
  t.TTL = "24h";
  t.Paths = {"^/systemtypes/"};
  return t;
}

// The order of steps matters: the made list is compared in full before the "raced" token is added
// to it.
TEST(GetOrMakeToken, StoredMadeAndRetried) {
  Context ctx;
  testing::MemoryTokenProvider p;
  p.secrets["acme/access/held"] = "kept";
  EXPECT_EQ(*GetOrMakeToken(ctx, p, "acme", Typed("held")), "kept");
  EXPECT_TRUE(p.made.empty());

  // Made once under "access/", then found.
  EXPECT_EQ(*GetOrMakeToken(ctx, p, "acme", Typed("systemtypes/x")), "secret:access/systemtypes/x");
  // The prefixed id finds the secret made just above, so the made list holds one entry.
  EXPECT_EQ(*GetOrMakeToken(ctx, p, "acme", Typed("access/systemtypes/x")), "secret:access/systemtypes/x");
  EXPECT_EQ(p.made, std::vector<std::string>{"access/systemtypes/x"});

  // Losing the race to another maker: the lookup runs again and finds it.
  p.newErrors.push_back(Errorf("token: %w", ErrExist()));
  // Reset so that the count covers this call alone: one lookup for each of the two passes.
  p.gets = 0;
  auto raced = GetOrMakeToken(ctx, p, "acme", Typed("raced"));
  EXPECT_EQ(*raced, "secret:access/raced");
  EXPECT_EQ(p.gets, 2);

  // Any other failure is wrapped, and never retried.
  p.getErrors.push_back(Error::New("store down"));
  p.gets = 0;
  auto down = GetOrMakeToken(ctx, p, "acme", Typed("other"));
  EXPECT_EQ(down.error().Message(), "cannot create token for the system: store down");
  EXPECT_EQ(p.gets, 1);
  // Both error queues are empty by now and the provider takes any tenant, so this failure comes
  // from building the token.
  auto invalid = GetOrMakeToken(ctx, p, "", Typed("other"));
  EXPECT_TRUE(invalid.error().Message().starts_with("cannot create token for the system: ")) << invalid.error().Message();
}

}  // namespace
}  // namespace tarqo::tokens
