/*
 * Checks how HCL2 text becomes a JSON document, with and without expression simplification, and
 * how the error texts read when parsing, filling the target or encoding fails.
 */
#include "utils/parser/hcl2.h"

#include <gtest/gtest.h>

#include "utils/parser/json_format.h"

namespace tarqo::parser::hcl2 {
namespace {

namespace tj = tarqo::json;

constexpr const char* kTf = R"(
resource "aws_instance" "web" {
  count = 1 + 2
  name  = "web-${var.env}"
}
)";

TEST(Parser, Decode) {
  ParserPtr p = MustNew("hcl2");
  tj::Json plain;
  ASSERT_FALSE(p->Unmarshal(kTf, &plain));
  EXPECT_EQ(plain.MarshalJSON(),
            R"({"resource":{"aws_instance":{"web":[{"count":"${1 + 2}","name":"web-${var.env}"}]}}})");
  tj::Json simple;
  // With the option, 1 + 2 becomes the number 3. The name needs var.env, which has no value here,
  // so it stays a template string in both runs.
  ASSERT_FALSE(p->Unmarshal(kTf, &simple, {SimplifyOpt()}));
  EXPECT_EQ(simple.MarshalJSON(), R"({"resource":{"aws_instance":{"web":[{"count":3,"name":"web-${var.env}"}]}}})");
  // The option is for HCL2 only: other parsers ignore it.
  tj::Json j;
  ASSERT_FALSE(MustNew("json")->Unmarshal("[1]", &j, {SimplifyOpt()}));
}

TEST(Parser, Errors) {
  ParserPtr p = MustNew("hcl2");
  tj::Json v;
  Error e = p->Unmarshal("resource {", &v);
  ASSERT_TRUE(e);
  // 26 is the length of the expected text up to the colon after line number 1, so the wording that
  // follows it is not pinned.
  EXPECT_EQ(e.Message().substr(0, 26), "hcl2: convert to bytes: 1:") << e.Message();
  std::map<std::string, int64_t> m;
  e = p->Unmarshal("a = \"x\"\n", &m);
  EXPECT_EQ(e.Message(), "hsl2: decode failed: json: cannot unmarshal string into Go value of type int64");
  std::string out;
  EXPECT_EQ(p->Marshal(m, &out).Message(), "hcl: encode error: not implemented yet");
}

}  // namespace
}  // namespace tarqo::parser::hcl2
