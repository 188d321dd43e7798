// get tokens: the access tokens of users (the systems' own tokens hidden).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The value of a JSON number text truncated toward zero (1.5 is 1, 1e3 is
// 1000), when 64 bits hold it; read from the digits, so that no double
// rounds it.
std::optional<int64_t> TruncatedInt64(std::string_view text) {
  size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) i++;
  std::string digits;
  int64_t point = 0;  // digits before the decimal point
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, point++) digits += text[i];
  if (i < text.size() && text[i] == '.') {
    for (i++; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) digits += text[i];
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    i++;
    const bool down = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
    int64_t exp = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) exp = std::min<int64_t>(exp * 10 + (text[i] - '0'), 1 << 30);
    point += down ? -exp : exp;
  }
  if (i != text.size() || digits.empty()) return std::nullopt;
  size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return 0;
  digits.erase(0, lead);
  point -= static_cast<int64_t>(lead);
  if (point <= 0) return 0;
  if (point > 19) return std::nullopt;
  digits.resize(static_cast<size_t>(point), '0');
  uint64_t whole = std::stoull(digits);
  constexpr uint64_t kMax = 9223372036854775807u;
  if (whole > kMax + (negative ? 1 : 0)) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - whole) : static_cast<int64_t>(whole);
}

// "uses" read as an integer, a string of a number as that number. A count
// beyond 64 bits is shown as the service sent it: clamped, or read as 0
// (no limit), it would tell another count.
std::string Uses(const cmdutil::ResultItem& token) {
  cmdutil::ResultItem uses = token.Get("uses");
  if (uses.type == jsonquery::Type::String) {
    if (cmdutil::ResultItem n = jsonquery::Parse(uses.str); n.type == jsonquery::Type::Number && n.raw == uses.str) {
      uses = n;
    }
  }
  if (uses.type != jsonquery::Type::Number) return std::to_string(uses.Int());
  auto n = TruncatedInt64(uses.raw);
  return n ? std::to_string(*n) : uses.raw;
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
                          return cmdutil::Row{t.Get("id").str, TTL(t), Uses(t), paths};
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
