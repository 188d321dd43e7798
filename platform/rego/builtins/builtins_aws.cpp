// providers.aws.sign_req: AWS Signature Version 4 for an http.send request
// object, as the reference signs it, through the SDK's signer.
#include <algorithm>
#include <cmath>
#include <map>

#include "awssdk/v4/signer.h"
#include "nethttp/url.h"
#include "rego/builtins/builtins.h"
#include "rego/value/value_json.h"

namespace rego {
namespace {

using Args = std::span<const Value>;
using Out = std::optional<Value>*;
using tarqo::Error;

// The names become a real set value before printing, so the error text uses the same notation as
// any printed set instead of a list format made up here.
std::string SetText(const std::vector<std::string>& names) {
  std::vector<Term> t;
  for (const auto& n : names) t.emplace_back(Value::String(n));
  return Value::Set(std::move(t)).String();
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 0x7F.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Validates the three operands, hashes the body, signs the merged headers and returns the request
// with its headers entry rebuilt. Every failure returns before *out is written.
Error SignReq(BuiltinContext&, Args a, Out out) {
  if (Error e = WantKind(a, 1, Kind::Object)) return e;
  if (Error e = WantKind(a, 2, Kind::Object)) return e;
  if (Error e = WantNumber(a, 3)) return e;
  const Value& req = a[0];
  const Value& cfg = a[1];

  // Checked in the order the reference checks them, so the first error matches.
  std::vector<std::string> missing, invalid;
  // All four keys are looked up before anything is reported, so one message lists every absent
  // key. A value of the wrong kind is reported only when no key is absent.
  for (const char* k : {"aws_access_key", "aws_region", "aws_secret_access_key", "aws_service"}) {
    const Term* t = cfg.Get(Value::String(k));
    if (!t) missing.push_back(k);
    else if (!t->value.Is(Kind::String)) invalid.push_back(k);
  }
  if (!missing.empty()) return TypeError("operand 2 missing required AWS config parameters(s): " + SetText(missing));
  if (!invalid.empty())
    return TypeError("operand 2 invalid values for required AWS config parameters(s): " + SetText(invalid));
  // The number's text is tested as well as its value: 1e9 or 1000.0 is refused for its notation,
  // even where it stands for a whole number.
  const std::string& nt = a[2].NumberText();
  auto ns = a[2].AsInt64();
  if (!ns || *ns < 0 || nt.find_first_of(".eE") != std::string::npos)
    return TypeError("operand 3 could not convert time_ns value into a unix timestamp");
  // Drops the fraction of a second: 1700000000999999999 gives 1700000000. Negative input was
  // refused above, so truncation always rounds down.
  int64_t sec = *ns / 1000000000;

  // The two lists are reused without clearing; they are empty here, since any entry would have
  // returned above.
  for (const char* k : {"method", "url"}) {
    const Term* t = a[0].Get(Value::String(k));
    if (!t) missing.push_back(k);
    else if (!t->value.Is(Kind::String)) invalid.push_back(k);
  }
  if (!missing.empty()) return TypeError("operand 1 missing required request parameters(s): " + SetText(missing));
  if (!invalid.empty())
    return TypeError("operand 1 invalid values for required request parameters(s): " + SetText(invalid));
  // Dereferencing Get's result without a test relies on the loop above, which proved both keys
  // present and strings.
  std::string method = a[0].Get(Value::String("method"))->value.Str();
  std::string rawURL = a[0].Get(Value::String("url"))->value.Str();

  // An absent or non-string entry reads as empty. Only the optional session token can meet that
  // case, because the other four were checked above.
  auto cfgStr = [&](const char* k) {
    const Term* t = cfg.Get(Value::String(k));
    return t && t->value.Is(Kind::String) ? t->value.Str() : std::string();
  };
  std::string accessKey = cfgStr("aws_access_key"), secretKey = cfgStr("aws_secret_access_key"),
              service = cfgStr("aws_service"), region = cfgStr("aws_region"), token = cfgStr("aws_session_token");

  // Request headers; values that are not strings count as empty.
  std::vector<std::pair<std::string, std::string>> reqHeaders;
  if (const Term* h = req.Get(Value::String("headers"))) {
    if (!h->value.Is(Kind::Object)) return TypeError("operand 0 must be object but got " + std::string(TypeNameOf(h->value)));
    for (const auto* kv : h->value.SortedItems()) {
      // A header whose name is not a string is left out of the signature and also out of the
      // result, whose headers are built from this list.
      if (!kv->first.value.Is(Kind::String)) continue;
      reqHeaders.emplace_back(kv->first.value.Str(), kv->second.value.Is(Kind::String) ? kv->second.value.Str() : "");
    }
  }

  auto u = nethttp::ParseURL(rawURL);
  if (!u.ok()) return BuiltinError(u.error().Message());

  bool disablePayloadSigning = false;
  if (const Term* d = cfg.Get(Value::String("disable_payload_signing"))) {
    if (!d->value.Is(Kind::Boolean)) return TypeError("operand 2 invalid value for 'disable_payload_signing' in AWS config");
    disablePayloadSigning = d->value.AsBool();
  }

  std::string body;
  // A raw_body counts only when it is a string; otherwise body is used as JSON text. With neither,
  // the hash is that of an empty body.
  if (const Term* raw = req.Get(Value::String("raw_body")); raw && raw->value.Is(Kind::String)) {
    body = raw->value.Str();
  } else if (const Term* b = a[0].Get(Value::String("body"))) {
    auto text = ToJSONWithin(b->value, kMaxJSONText);
    if (!text.ok()) return BuiltinError(text.error().Message());
    body = std::move(*text);
  }
  // This one value goes both into the x-amz-content-sha256 header and into payloadHash, so the two
  // cannot disagree.
  std::string contentSha = disablePayloadSigning ? "UNSIGNED-PAYLOAD" : awssdk::v4::HexSHA256(body);
  std::string stamp = awssdk::v4::AmzDateText(sec);

  std::map<std::string, std::string> awsHeaders = {{"host", u->host}, {"x-amz-date", stamp}};
  if (service == "s3" || service == "glacier") awsHeaders["x-amz-content-sha256"] = contentSha;
  if (!token.empty()) awsHeaders["x-amz-security-token"] = token;

  std::map<std::string, std::string> toSign = awsHeaders;
  for (const auto& [k, v] : reqHeaders) {
    std::string lk = Lower(k);
    // These three are left out of the signature, but the request's own user-agent and trace
    // headers still reach the result through reqHeaders.
    if (lk == "authorization" || lk == "user-agent" || lk == "x-amzn-trace-id") continue;
    toSign[lk] = v;
  }
  // The request's path and query are signed as they stand.
  awssdk::v4::SigningInput in;
  in.method = method;
  in.path = u->EscapedPath();
  in.query = u->rawQuery;
  in.headers = std::move(toSign);
  in.payloadHash = contentSha;
  in.region = region;
  in.service = service;
  // The same seconds produced the x-amz-date header, so the signature and that header carry one
  // time.
  in.unixSeconds = sec;
  std::string auth = awssdk::v4::Sign(in, accessKey, secretKey).authorization;

  std::map<std::string, std::string> outHeaders;
  for (const auto& [k, v] : reqHeaders) outHeaders[k] = v;
  for (const auto& [k, v] : awsHeaders) outHeaders[k] = v;
  // Written last, so it replaces an entry of exactly this spelling that the request brought along.
  outHeaders["Authorization"] = auth;
  std::vector<std::pair<Term, Term>> hs;
  for (const auto& [k, v] : outHeaders) hs.emplace_back(Term(Value::String(k)), Term(Value::String(v)));
  std::vector<std::pair<Term, Term>> items;
  // The old headers entry is skipped because the rebuilt one is appended below; every other key is
  // carried over unchanged.
  for (const auto& [k, v] : req.Items())
    if (!(k.value.Is(Kind::String) && k.value.Str() == "headers")) items.emplace_back(k, v);
  items.emplace_back(Term(Value::String("headers")), Term(Value::Object(std::move(hs))));
  *out = Value::Object(std::move(items));
  return {};
}

}  // namespace

void RegisterAWSBuiltins(BuiltinRegistry& r) {
  using namespace types;
  Builtin b;
  b.name = "providers.aws.sign_req";
  b.decl = Fn({Named(Obj(S(), Any()), "request"), Named(Obj(S(), Any()), "aws_config"), Named(N(), "time_ns")},
              Named(Obj(Any(), Any()), "signed_request"));
  b.fn = SignReq;
  b.categories = {"providers.aws"};
  r.Register(std::move(b));
}

}  // namespace rego
