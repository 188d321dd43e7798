/*
 * Fills one registry with the built-in functions, group by group, in a fixed run of calls that
 * each get the registry passed in. DocumentBuiltins comes last, so it receives the registry after
 * the groups have added their entries.
 */
#include "rego/builtins/builtin_docs.h"
#include "rego/builtins/builtins.h"

namespace rego {

// Later groups may replace entries of earlier ones.
void RegisterDefaultBuiltins(BuiltinRegistry& r) {
  RegisterCoreBuiltins(r);
  RegisterCryptoBuiltins(r);
  RegisterJWTBuiltins(r);
  RegisterAWSBuiltins(r);
  RegisterHTTPBuiltins(r);
  RegisterGraphQLBuiltins(r);
  RegisterStringBuiltins(r);
  RegisterUnitsBuiltins(r);
  RegisterBitsBuiltins(r);
  RegisterEncodingBuiltins(r);
  RegisterYAMLBuiltins(r);
  RegisterSemverBuiltins(r);
  RegisterUUIDBuiltins(r);
  RegisterGraphBuiltins(r);
  RegisterRegexBuiltins(r);
  RegisterGlobBuiltins(r);
  RegisterNetBuiltins(r);
  RegisterTimeBuiltins(r);
  RegisterJSONBuiltins(r);
  RegisterJSONSchemaBuiltins(r);
  RegisterRegoBuiltins(r);
  RegisterDeprecatedBuiltins(r);
  bi::DocumentBuiltins(r);
}

}  // namespace rego
