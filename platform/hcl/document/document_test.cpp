/*
 * Checks the direct tree conversion against a second route, Dump followed by the JSON reader, and
 * then pins single values and an error message.
 */
#include "hcl/document/document.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "json/decode.h"

namespace hcl {
namespace {

// A file that cannot be opened gives an empty string, not an error, so the caller has to check for
// empty text.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The document of a conversion is what the JSON reader makes of its text.
TEST(Document, MatchesTheJSONText) {
  for (const char* name : {"main.tf", "templates.tf", "expressions.tf", "variables.tf", "terraform.tfvars"}) {
    const std::string src = ReadFile(std::string("../testdata/") + name);
    ASSERT_FALSE(src.empty()) << name;
    for (bool simplify : {false, true}) {
      auto v = Convert(src, name, Options{simplify});
      ASSERT_TRUE(v.ok()) << v.error().Message();
      auto read = tarqo::json::DecodeText(v->Dump());
      ASSERT_TRUE(read.ok()) << read.error().Message();
      // Both sides are marshalled by the same writer, so a difference comes from the values and
      // not from text formatting.
      EXPECT_EQ(ToDocument(*v).MarshalJSON(), read->MarshalJSON()) << name;
    }
  }
}

TEST(Document, Values) {
  auto d = ConvertToDocument("n = 1.50\ns = \"x\"\nb = true\nz = null\nl = [1, var.a]\nr \"t\" \"n\" {}\n", "",
                             Options{true});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_TRUE(d->IsObject());
  auto obj = d->AsObject();
  EXPECT_EQ(obj.Value("n").Text(), "1.5");
  EXPECT_TRUE(obj.Value("n").IsFloat());
  EXPECT_EQ(obj.Value("s").Text(), "x");
  EXPECT_TRUE(obj.Value("b").BoolValue());
  EXPECT_TRUE(obj.Value("z").IsNull());
  // The list cannot be evaluated as a whole because of var.a, yet its members convert one by one:
  // 1 stays a number.
  EXPECT_EQ(d->MarshalJSON(), R"({"b":true,"l":[1,"${var.a}"],"n":1.5,"r":{"t":{"n":[{}]}},"s":"x","z":null})");

  auto bad = ConvertToDocument("a = ", "x.tf");
  ASSERT_FALSE(bad.ok());
  // The input has four characters, so its end lies at column 5.
  EXPECT_EQ(bad.error().Message(), "x.tf:1:5: expected the start of an expression, found end of file");
}

}  // namespace
}  // namespace hcl
