// get tokens: the access tokens of users (the systems' own tokens hidden).
#include "cmd/cmd.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/cmdutil/helpers.h"
#include "services/tarqo-cli/cmd/cmdutil/output.h"
#include "services/tarqo-cli/cmd/get/get.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::get {

namespace {

// The list answer (a JSON object: the client refuses anything else) without
// the tokens under "systems/".
std::string WithoutSystemTokens(const std::string& body) {
  cmdutil::ResultItem result = jsonquery::Get(body, "result");
  if (!result.IsArray()) return body;
  std::string kept;
  for (const cmdutil::ResultItem& token : result.Array()) {
    if (token.Get("id").str.rfind("systems/", 0) == 0) continue;
    if (!kept.empty()) kept += ',';
    kept += token.raw;
  }
  return kept.empty() ? std::string("{\"result\":null}") : "{\"result\":[" + kept + "]}";
}

// "ttl" counts seconds; shown in the command line's duration form (2h, 1d,
// 10y). Anything else is shown as it is.
std::string TTL(const cmdutil::ResultItem& token) {
  std::string seconds = token.Get("ttl").String();
  auto d = cmdutil::ParseDuration(seconds + "s");
  return d.ok() ? d->String() : seconds;
}

Error RunTokens(const std::string& id) {
  std::string body;
  if (!id.empty()) {
    TARQO_ASSIGN_OR_RETURN(body, api::GlobalClient().GetToken(id));
  } else {
    auto list = api::GlobalClient().ListTokens();
    if (!list.ok()) {
      if (As<api::NotJSONAnswer>(list.error())) return Error::New("invalid API response, not JSON");
      return list.error();
    }
    body = WithoutSystemTokens(*list);
  }
  cmdutil::PrintResults(cmdutil::OutputFlag().String(), body, "result", cmdutil::SortByField("id"),
                        {"ID", "TTL", "MAX USES", "ALLOWED PATHS"},
                        [](const cmdutil::ResultItem& t) -> std::optional<cmdutil::Row> {
                          std::string paths;
                          for (const cmdutil::ResultItem& p : t.Get("allow_path_patterns").Array()) {
                            if (!paths.empty()) paths += ';';
                            paths += p.str;
                          }
                          return cmdutil::Row{t.Get("id").str, TTL(t), std::to_string(t.Get("uses").Int()), paths};
                        });
  return {};
}

}  // namespace

std::unique_ptr<cmdline::Command> TokensCmd() {
  auto id = std::make_shared<std::string>();
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "tokens [flags] [TOKEN_ID]";
  c->Aliases = {"token"};
  c->Short = "Display tokens";
  c->Long = cmd::lineFmt("", "", R"(
    Display all tokens or a specific token. Results include TTL,
    maximum uses (0 is no limit), and access paths.
  )");
  c->Example = cmd::lineFmt("  ", "", R"(
    # Display all tokens
    > tarqo get tokens

    # Display one token
    > tarqo get token some/token/id
  )");
  c->DisableFlagsInUseLine = true;
  c->Args = cmdline::MaximumNArgs(1);
  cmdutil::AddOutputFlag(*c);
  c->PreRun = [id](cmdline::Command&, const cmdline::Args& args) -> Error {
    if (!args.empty()) *id = args[0];
    return {};
  };
  c->Run = [id](cmdline::Command&, const cmdline::Args&) -> Error { return RunTokens(*id); };
  return c;
}

}  // namespace tarqo::get
