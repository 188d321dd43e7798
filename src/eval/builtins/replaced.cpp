// The engine's built-ins that this system replaces: "time.now_ns" and
// "io.jwt.decode_verify" honour the evaluation timestamp, "opa.runtime" and
// "http.send" the mocks, and a real "http.send" passes the outbound
// connection check, never follows redirects and tells the relay server the
// caller's tenant.
#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "eval/builtins/builtins.h"
#include "eval/builtins/mocking.h"
#include "http/errors.h"
#include "json/regoast/ast.h"
#include "log/log.h"
#include "net-egress-filters/filters.h"
#include "nethttp/header.h"
#include "rego/builtins/global_installer.h"
#include "rego/builtins/http_client.h"
#include "relay/relay.h"
#include "types/types.h"
#include "utils/sprintf.h"

namespace tarqo::eval {

namespace {

using Args = std::span<const rego::Value>;
using Out = std::optional<rego::Value>*;

// The engine's own implementations that the replacements call.
struct Engine {
  std::shared_ptr<const rego::Builtin> timeNowNs, jwtDecodeVerify, httpSend;
};
Engine& engine() {
  static Engine* e = new Engine();
  return *e;
}

rego::Term str(std::string s) { return rego::StringTerm(std::move(s)); }

// --- time.now_ns -------------------------------------------------------------------

Error TimeNowNs(rego::BuiltinContext& b, Args args, Out out) {
  if (std::optional<Time> at = GetTimestamp(callContext(b))) {
    *out = rego::Value::Int(at->UnixNano());
    return {};
  }
  return engine().timeNowNs->fn(b, args, out);
}

// --- io.jwt.decode_verify ---------------------------------------------------------

bool holdsSet(const rego::Value& v) {
  switch (v.kind()) {
    case rego::Kind::Set:
      return true;
    case rego::Kind::Array:
      for (const rego::Term& t : v.Elems()) {
        if (holdsSet(t.value)) return true;
      }
      return false;
    case rego::Kind::Object:
      for (const auto& [k, val] : v.Items()) {
        if (holdsSet(k.value) || holdsSet(val.value)) return true;
      }
      return false;
    default:
      return false;
  }
}

Error JWTDecodeVerify(rego::BuiltinContext& b, Args args, Out out) {
  std::optional<Time> at = GetTimestamp(callContext(b));
  if (!at || args.size() < 2) return engine().jwtDecodeVerify->fn(b, args, out);
  // The constraints as a JSON object; tokens are then checked at the
  // evaluation's time unless the policy gave one.
  TARQO_RETURN_IF_ERROR(rego::WantKind(args, 2, rego::Kind::Object));
  if (holdsSet(args[1])) return Errorf("operand 2 holds a set, which has no JSON form: %v", args[1].String());
  TARQO_ASSIGN_OR_RETURN(json::Json constraints, json::OpaValueToJSON(args[1]));
  json::Object obj = constraints.AsObject();
  if (!obj.Value("time").IsAbsent()) return engine().jwtDecodeVerify->fn(b, args, out);
  obj.Set("time", json::Float(at->UnixNano()));
  std::vector<rego::Value> changed(args.begin(), args.end());
  changed[1] = json::AST(obj);
  return engine().jwtDecodeVerify->fn(b, changed, out);
}

// --- opa.runtime --------------------------------------------------------------------

Error OpaRuntime(rego::BuiltinContext& b, Args, Out out) {
  const Context& ctx = callContext(b);
  std::shared_ptr<const BuiltinMocks> m = GetMocks(ctx);
  if (m && m->OPARuntime && !m->OPARuntime->Result.IsAbsent()) {
    Result<rego::Value> v = resultValue(m->OPARuntime->Result);
    if (!v.ok()) {
      log::Errorf(ctx, "opa.runtime input error %v", v.error());
      return v.error();
    }
    *out = std::move(v).value();
    return {};
  }
  *out = noop();
  return {};
}

// --- http.send ------------------------------------------------------------------------

const ContextKey kApprovalKey{"http_send_approval"};

// What the outbound check approved for one request, handed to the engine's
// client through the context so that it dials only those addresses.
struct ApprovedURL {
  std::string url;
  egress::Approval approval;
};

// The engine asks before it connects. The request that the replacement
// approved gets its approval; anything else is checked now.
Result<std::string> pinApproved(const Context& ctx, const std::string& url) {
  if (const ApprovedURL* a = ctx.ValueAs<ApprovedURL>(kApprovalKey); a != nullptr && a->url == url) {
    return a->approval.CurlResolveEntry();
  }
  TARQO_ASSIGN_OR_RETURN(egress::Approval ap, egress::ApproveFromFeatureFlags(ctx, url));
  return ap.CurlResolveEntry();
}

Result<std::optional<mocks::MocksHttpResponse>> readHTTPCall(const rego::Value& req) {
  mocks::MocksHttpResponse c;
  TARQO_ASSIGN_OR_RETURN(c.URL, readString(req, "url"));
  TARQO_ASSIGN_OR_RETURN(c.Method, readString(req, "method"));
  return std::optional(std::move(c));
}

// Mocked calls match url and method byte for byte ("GET" and "get" differ)
// and never leave the process.
const MockedBuiltin<mocks::MocksHttpSend, mocks::MocksHttpResponse> kMockedHTTPSend{
    &BuiltinMocks::HttpSend,
    readHTTPCall,
    [](const Context&, const mocks::MocksHttpData& e, const mocks::MocksHttpResponse& c) {
      return e.URL == c.URL && e.Method == c.Method;
    },
    updateHttpMockResult,
    [](const mocks::MocksHttpResponse* c) {
      return rego::Value::Object({
          {str("status_code"), rego::IntTerm(404)},
          {str("status"), str(Sprintf("404 Mock Not Found: %s %s", c->Method, c->URL))},
      });
    },
    true,
    [](const Context& ctx, const Error& err) { log::Errorf(ctx, "http.send input error %v", err); },
};

// A refused destination: an error, or with "raise_error" false an answer
// that tells the policy why.
Error refused(const rego::Value& req, const Error& err, Out out) {
  const rego::Value* raise = requestField(req, "raise_error");
  if (raise == nullptr) return err;
  if (!raise->Is(rego::Kind::Boolean)) return rego::OperandTypeError(1, *raise, "boolean");
  if (raise->AsBool()) return err;
  std::string code = "eval_http_send_network_error";
  int status = 0;
  if (const http::HttpError* he = As<http::HttpError>(err)) {
    code = he->Code();
    status = he->Status();
  }
  *out = rego::Value::Object({
      {str("status_code"), rego::IntTerm(status)},
      {str("error"), rego::ObjectTerm({{str("code"), str(code)}, {str("message"), str(err.Message())}})},
  });
  return {};
}

Error HTTPSend(rego::BuiltinContext& b, Args args, Out out) {
  TARQO_RETURN_IF_ERROR(rego::WantKind(args, 1, rego::Kind::Object));
  const Context& ctx = callContext(b);
  const rego::Value& req = args[0];
  if (std::shared_ptr<const BuiltinMocks> m = GetMocks(ctx); m && m->HttpSend) {
    return answerFromMocks(kMockedHTTPSend, ctx, *m->HttpSend, req, out);
  }

  const rego::Value* url = requestField(req, "url");
  if (url == nullptr) return missingField("url");
  if (!url->Is(rego::Kind::String)) return rego::OperandTypeError(1, *url, "string");
  // A policy reads no files and no environment of the process that runs it.
  for (const char* local : {"tls_ca_cert_file", "tls_client_cert_file", "tls_client_key_file",
                            "tls_ca_cert_env_variable", "tls_client_cert_env_variable",
                            "tls_client_key_env_variable"}) {
    if (requestField(req, local) != nullptr) {
      return Errorf("request field %q is not allowed: a policy may not read local files or environment variables",
                    local);
    }
  }
  Result<egress::Approval> approval = egress::ApproveFromFeatureFlags(ctx, url->Str());
  if (!approval.ok()) return refused(req, approval.error(), out);

  // Every "Tarqo-Tenant" header of the policy goes; the relay server, and
  // whoever the policy meant to tell, gets the caller's real tenant.
  std::vector<std::pair<rego::Term, rego::Term>> headers;
  bool tenantHeader = false;
  const rego::Value* given = requestField(req, "headers");
  if (given != nullptr) {
    if (!given->Is(rego::Kind::Object)) return rego::OperandTypeError(1, *given, "object");
    for (const auto& [k, v] : given->Items()) {
      if (!k.value.Is(rego::Kind::String)) return Errorf("%v header is not a string", k.value.String());
      if (nethttp::CanonicalHeaderKey(k.value.Str()) == "Tarqo-Tenant") {
        tenantHeader = true;
        continue;
      }
      headers.emplace_back(k, v);
    }
  }
  const bool setTenant = tenantHeader || relay::IsRelayServerURL(url->Str());
  if (setTenant) headers.emplace_back(str("Tarqo-Tenant"), str(GetTenant(ctx)));

  std::vector<std::pair<rego::Term, rego::Term>> items;
  for (const auto& [k, v] : req.Items()) {
    if (k.value.Is(rego::Kind::String)) {
      const std::string& name = k.value.Str();
      if (name == "enable_redirect" || (setTenant && name == "headers")) continue;
    }
    items.emplace_back(k, v);
  }
  items.emplace_back(str("enable_redirect"), rego::BoolTerm(false));
  if (setTenant) items.emplace_back(str("headers"), rego::ObjectTerm(std::move(headers)));
  const rego::Value changed[] = {rego::Value::Object(std::move(items))};

  const Context pinned = WithValue(ctx, kApprovalKey, ApprovedURL{url->Str(), *approval});
  rego::BuiltinContext call = b;
  call.ctx = &pinned;
  return engine().httpSend->fn(call, changed, out);
}

// --- the table ---------------------------------------------------------------------------

Error replace(rego::BuiltinRegistry& r, const char* name, rego::BuiltinFunc fn,
              std::shared_ptr<const rego::Builtin>* keep) {
  std::shared_ptr<const rego::Builtin> own = r.Lookup(name);
  if (!own || !own->fn) return Errorf("the policy engine has no built-in %q to replace", name);
  if (keep != nullptr) *keep = own;
  rego::Builtin b = *own;
  b.fn = std::move(fn);
  r.Register(std::move(b));
  return {};
}

Error registerOnce(rego::BuiltinRegistry& r) {
  Engine& e = engine();
  TARQO_RETURN_IF_ERROR(replace(r, "time.now_ns", TimeNowNs, &e.timeNowNs));
  TARQO_RETURN_IF_ERROR(replace(r, "io.jwt.decode_verify", JWTDecodeVerify, &e.jwtDecodeVerify));
  TARQO_RETURN_IF_ERROR(replace(r, "http.send", HTTPSend, &e.httpSend));
  rego::SetHTTPSendOutboundCheck(pinApproved);
  TARQO_RETURN_IF_ERROR(replace(r, "opa.runtime", OpaRuntime, nullptr));
  registerDataSourceBuiltins(r);
  return {};
}

}  // namespace

namespace {

std::once_flag registered;
Error* registerResult = new Error();
std::atomic<void (*)(const Error&)> firstUseOnError{nullptr};

// Changes r once per process: r is the global table, being built or built.
Error registerInto(rego::BuiltinRegistry& r) {
  std::call_once(registered, [&r] { *registerResult = registerOnce(r); });
  return *registerResult;
}

void installOnFirstUse(rego::BuiltinRegistry& r) {
  if (Error err = registerInto(r)) {
    if (auto* onError = firstUseOnError.load()) onError(err);
  }
}

}  // namespace

Error RegisterBuiltins() {
  // Built first, outside the once: with RegisterBuiltinsOnFirstUse set, the
  // table's construction does the change itself.
  rego::BuiltinRegistry& r = rego::BuiltinRegistry::Global();
  return registerInto(r);
}

void RegisterBuiltinsOnFirstUse(void (*onError)(const Error&)) {
  firstUseOnError.store(onError);
  rego::SetGlobalBuiltinsInstaller(installOnFirstUse);
}

}  // namespace tarqo::eval
