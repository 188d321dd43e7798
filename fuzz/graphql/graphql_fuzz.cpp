// Reads any text as a GraphQL query and a schema (split at the first NUL
// byte; without one, the text is the query against a fixed schema), loads
// the schema and validates the query: no crash, however deep the text
// nests, and every failure an error value.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "graphql/ast.h"
#include "rego/value/stack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view query = text, schemaText = "type Query { a(x: [Int], y: In): Query, b: Int, c: String }\n"
                                              "input In { v: [[Int!]]! = [[1]] }\ndirective @d(x: [Int]) on FIELD";
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    query = text.substr(0, nul);
    schemaText = text.substr(nul + 1);
  }
  try {
    std::optional<graphql::Error> err;
    graphql::QueryDocument doc = graphql::ParseQuery(query, &err);
    if (err && err->message.empty()) abort();
    std::optional<graphql::Error> schemaErr;
    graphql::SchemaDocument sdoc = graphql::ParseSchema(schemaText, &schemaErr);
    if (schemaErr && schemaErr->message.empty()) abort();
    if (err || schemaErr) return 0;
    graphql::Schema schema;
    if (auto loadErr = graphql::LoadSchema(sdoc, &schema)) {
      if (loadErr->message.empty()) abort();
      return 0;
    }
    for (const auto& e : graphql::Validate(schema, doc))
      if (e.message.empty()) abort();
  } catch (const rego::StackExhausted&) {
    // Past every stack segment (a gibibyte): an error the built-ins report.
  }
  return 0;
}
