/*
 * Turns a system type's manifest and the values given for one system into the data and functions
 * its templates see, and builds the access tokens a type declares. SystemType::TemplateParameters
 * starts the chain with the type's base values; the With methods of TemplateParameters then return
 * changed copies and leave the original as it was. Rendering ends in SystemType::RenderTemplate,
 * which assembles the function set anew for each text from what the parameters carry, so a factory
 * that was not set means a function templates cannot call. The context brings the tenant, the
 * "this" map and the shared template budget along.
 */
#include "services/systems/configurator/templates/template_parameters.h"

#include "http/errors.h"
#include "nethttp/url.h"
#include "security/security.h"
#include "services/systems/system-types/utils/utils.h"
#include "types/types.h"
#include "utils/regexp.h"
#include "utils/sprintf.h"

#ifndef TARQO_AGENT_VERSION_OPA
#define TARQO_AGENT_VERSION_OPA ""
#endif
#ifndef TARQO_AGENT_VERSION_OPA_ENVOY
#define TARQO_AGENT_VERSION_OPA_ENVOY ""
#endif
#ifndef TARQO_AGENT_VERSION_VEXA
#define TARQO_AGENT_VERSION_VEXA ""
#endif
#ifndef TARQO_AGENT_VERSION_DATASOURCES
#define TARQO_AGENT_VERSION_DATASOURCES ""
#endif

namespace tarqo::templates {

namespace ttypes = tarqo::utils::types;
namespace stutils = systemtypes::utils;
using tmpl::Value;

namespace {

const ContextKey kThisKey{"this"};
const ContextKey kBudgetKey{"template budget"};

// Null when the context carries no budget; RenderTemplate hands that null on. The pointer is
// borrowed from the context's shared_ptr, so it must not outlive the context.
tmpl::Budget* TemplateBudget(const Context& ctx) {
  const auto* b = ctx.ValueAs<std::shared_ptr<tmpl::Budget>>(kBudgetKey);
  return b ? b->get() : nullptr;
}

// Returns a copy, so callers can add keys without touching the values other parameters hold.
// Anything but a map counts as empty.
tmpl::Map Members(const Value& v) { return v.kind() == Value::Kind::Map ? v.AsMap() : tmpl::Map(); }

// The value of a given parameter as the conversions take it: JSON null is
// nothing and strings plain texts.
ttypes::Value Given(const json::Json& v) {
  if (v.IsAbsent() || v.IsNull()) return std::monostate();
  if (v.IsString()) return std::string(v.Text());
  return v;
}

// A conversion function of templates: nil arguments fail, as a nil
// interface cannot be asserted to the result's type.
tmpl::Func Conversion(std::string typeName, std::string goType) {
  return {{tmpl::Param::Any}, false, [typeName, goType](std::span<const Value> a) -> Result<Value> {
            TARQO_ASSIGN_OR_RETURN(ttypes::Value v, stutils::ToConvertible(a[0]));
            TARQO_ASSIGN_OR_RETURN(ttypes::Value c, ttypes::ConvertType(v, typeName));
            // Checked after the conversion, so a nil argument fails the template instead of
            // yielding a nil value.
            if (ttypes::IsAbsent(c)) return Errorf("interface conversion: interface {} is nil, not %s", goType);
            return stutils::FromConverted(c);
          }};
}

Result<Value> TextResult(Result<std::string> r) {
  if (!r.ok()) return r.error();
  return Value::Text(std::move(*r));
}

}  // namespace

// Returns a mutable reference, so the time source of "now" and of token metadata can be replaced.
// The function object is never destroyed and so stays usable during program exit. Access is not
// locked: replace it before other threads render.
std::function<Time()>& Clock() {
  static auto* clock = new std::function<Time()>([] { return Time::Now(); });
  return *clock;
}

std::map<std::string, std::string> AgentVersionsOf(std::string opa, std::string opaEnvoy, std::string vexa,
                                                   std::string datasources) {
  // Copied before opa is moved into the map below. The suffix cut is 9 characters long:
  // "1.2.3-rootless" stays as it is under OPA, while OPADocs becomes "v1.2.3".
  std::string docs = opa;
  if (docs.ends_with("-rootless")) docs.resize(docs.size() - 9);
  return {{"OPA", std::move(opa)},
          {"OPAEnvoy", std::move(opaEnvoy)},
          {"VEXA", std::move(vexa)},
          {"Datasources", std::move(datasources)},
          {"OPADocs", "v" + docs}};
}

std::map<std::string, std::string> AgentVersions() {
  return AgentVersionsOf(TARQO_AGENT_VERSION_OPA, TARQO_AGENT_VERSION_OPA_ENVOY, TARQO_AGENT_VERSION_VEXA,
                         TARQO_AGENT_VERSION_DATASOURCES);
}

// Path patterns by scope name. "ID" is a placeholder that RenderTokens replaces, so a new pattern
// must not contain these two letters for any other purpose. The ending ($|/) takes the path itself
// and all below it: "^/status($|/)" matches "/status" and "/status/x" but not "/statusx".
const std::map<std::string, std::string>& TokenScopes() {
  static const auto* scopes = new std::map<std::string, std::string>{
      {"all", ".*"},
      {"discovery", "^/systems/ID/discovery$"},
      {"status", "^/status($|/)"},
      {"bundles", "^/bundles/systems/ID$"},
      {"logs", "^/logs($|/)"},
      {"system", "^/systems/ID($|/)"},
      {"assets", "^/systems/ID/assets/"},
      {"stack", "^/stacks/ID($|/)"},
      {"workspace", "^/workspace($|/)"},
      {"data", "^/data($|/)"},
      {"docs", "^/docs($|/)"},
      {"policies", "^/policies($|/)"},
      {"datasources", "^/datasources/systems/ID($|/)"},
      {"logreplay", "^/logreplay$"},
      {"mock-opa", "^/mock-opa$"},
      {"decisions", "^/decisions$"},
      {"agents", "^/agents($|/)"},
      {"notifications", "^/notifications/"},
      {"notifications-install", "^/notifications-install/"},
  };
  return *scopes;
}

// ---- Parameter processing ----

Error processParameters(const std::vector<v1::ParameterGroup>& groups, const json::Object& given, tmpl::Map& out) {
  for (const auto& group : groups) {
    for (const auto& p : group.Parameters) {
      const std::string display = p.Title == p.Name ? p.Name : Sprintf("%s (%s)", p.Name, p.Title);
      json::Json raw = given.IsAbsent() ? json::Json() : given.Value(p.Name);
      // Only an absent value falls back to the default. An explicit null is kept and reaches the
      // conversion as nothing, even when a default exists.
      if (raw.IsAbsent()) {
        // A null default counts as no default, which makes the parameter required.
        if (p.Default.IsAbsent() || p.Default.IsNull()) {
          return http::InvalidParamErrorf("parameter %s value must be supplied", display);
        }
        raw = p.Default;
      }
      // Conversion comes first because validators take the converted value. Defaults pass through
      // the same conversion and validation as given values.
      auto converted = ttypes::ConvertType(Given(raw), p.Type);
      if (!converted.ok()) return http::InvalidParamErrorf("parameter %s cannot be cast to type %s", display, p.Type);
      if (!p.Validation.empty()) {
        // An error in the validation expression itself is returned unchanged, unlike a rejected
        // value, which is reported with the parameter's display name.
        TARQO_ASSIGN_OR_RETURN(Validator check, validateValue(p.Type, p.Validation, p.Name));
        if (Error err = check(*converted)) {
          return http::InvalidParamErrorf("parameter %s value is not valid: %s", display, err.Message());
        }
      }
      // Templates see the converted value, not the raw JSON.
      out[p.Name] = stutils::FromConverted(*converted);
    }
  }
  return {};
}

// ---- Building parameters ----

TemplateParameters SystemType::TemplateParameters(const Context& ctx, systemtypes::TokenFactory typeTokenFactory) const {
  // The qualified name is needed: inside SystemType, the member function TemplateParameters hides
  // the class of that name.
  templates::TemplateParameters p;
  // The parameters own a copy of the record, so they can outlive this one, and later changes to
  // this record do not reach them.
  p.systemType_ = std::make_shared<const SystemType>(*this);
  p.typeTokenFactory_ = std::move(typeTokenFactory);
  tmpl::Map v;
  v["Name"] = Value::Text(Manifest.Name);
  v["TypeName"] = Value::Text(TypeName());
  v["Version"] = Value::Text(Manifest.Version);
  tmpl::Map agents;
  for (auto& [k, ver] : AgentVersions()) agents[k] = Value::Text(ver);
  v["AgentVersions"] = Value::Map(std::move(agents));
  // Without a tenant the key is left out, not set to an empty text.
  if (std::string tenant = types::GetTenant(ctx); !tenant.empty()) v["Tenant"] = Value::Text(tenant);
  if (semver::Compare(APIVersion, TypeLibAPIVersion()) >= 0) {
    v["TypeLib"] = Value::Text(TypelibNs());
    v["TypeLibPath"] = Value::Text(TypelibPath());
    if (!Manifest.Prototype.empty()) {
      v["TypeLibBase"] = Value::Text(TypelibNs());
      v["TypeLibBasePath"] = Value::Text(TypelibBasePath());
    }
  }
  p.values_ = Value::Map(std::move(v));
  return p;
}

// A map already in the context wins, so a type rendered under another type's context sees that
// other type's "this".
Value SystemType::this_(const Context& ctx) const {
  if (const Value* v = ctx.ValueAs<Value>(kThisKey)) return *v;
  return Value::Map(
      {{"Name", Value::Text(Manifest.Name)}, {"TypeName", Value::Text(TypeName())}, {"Version", Value::Text(Manifest.Version)}});
}

Context SystemType::ThisContext(const Context& ctx) const {
  if (ctx.ValueAs<Value>(kThisKey)) return ctx;
  return WithValue(ctx, kThisKey, this_(ctx));
}

// Adds ID, This, Params and Values, in that order, because the manifest's values are templates
// over the first three. The groups come from the caller and are not read from the manifest here.
Result<TemplateParameters> TemplateParameters::WithInstanceParameters(const Context& ctx0,
                                                                      const std::vector<v1::ParameterGroup>& groups,
                                                                      const std::string& id,
                                                                      const json::Object& given) const {
  // The manifest's values, rendered under one budget.
  const Context ctx = WithTemplateBudget(ctx0);
  if (!systemType_) return Error::New("template parameters without a system type");
  tmpl::Map v = Members(values_);
  v["ID"] = Value::Text(id);
  v["This"] = systemType_->this_(ctx);
  tmpl::Map params;
  if (Error err = processParameters(groups, given, params)) return err;
  v["Params"] = Value::Map(std::move(params));

  TemplateParameters out = *this;
  // Copied, not moved, because v is completed with the rendered values after the loop.
  out.values_ = Value::Map(v);
  // Set before the loop, since RenderTemplate offers "asset" only to parameters with an id.
  out.id_ = id;
  // Each value sees ID, This and Params, but not the other values.
  tmpl::Map rendered;
  for (const auto& [name, text] : systemType_->Values) {
    auto r = systemType_->RenderTemplate(ctx, text, out);
    if (!r.ok()) return http::InvalidParamErrorWithCause(Sprintf("cannot render template value %s: %s", name, r.error().Message()), r.error());
    rendered[name] = Value::Text(std::move(*r));
  }
  v["Values"] = Value::Map(std::move(rendered));
  out.values_ = Value::Map(std::move(v));
  return out;
}

// Adds the Deployment values and sets the factory behind the "token" function; an empty factory
// removes that function from later renderings. Values rendered earlier by WithInstanceParameters
// are kept and not rendered again.
Result<TemplateParameters> TemplateParameters::WithDeploymentParameters(const json::Object& given,
                                                                        systemtypes::TokenFactory tokenFactory) const {
  if (!systemType_) return Error::New("template parameters without a system type");
  tmpl::Map deployment;
  if (Error err = processParameters(systemType_->Manifest.Parameters.Deployment, given, deployment)) return err;
  TemplateParameters out = *this;
  tmpl::Map v = Members(values_);
  v["Deployment"] = Value::Map(std::move(deployment));
  out.values_ = Value::Map(std::move(v));
  out.tokenFactory_ = std::move(tokenFactory);
  return out;
}

// An extra value replaces an existing one of the same name, including keys such as ID or Params;
// nested maps are replaced whole, not merged.
TemplateParameters TemplateParameters::WithExtraValues(const tmpl::Map& extra) const {
  TemplateParameters out = *this;
  tmpl::Map v = Members(values_);
  for (const auto& [k, e] : extra) v[k] = e;
  out.values_ = Value::Map(std::move(v));
  return out;
}

TemplateParameters TemplateParameters::WithTemplateFunctions(const tmpl::FuncMap& funcs) const {
  TemplateParameters out = *this;
  if (!funcs_) {
    out.funcs_ = std::make_shared<const tmpl::FuncMap>(funcs);
  } else {
    // Merged into a new map because the current one may be shared with other copies of these
    // parameters. On equal names the new function wins.
    auto merged = std::make_shared<tmpl::FuncMap>(*funcs_);
    for (const auto& [k, f] : funcs) (*merged)[k] = f;
    out.funcs_ = std::move(merged);
  }
  return out;
}

// The factory enables "typeAsset" and "url", and with an instance id also "asset"; a null one
// leaves all three undefined.
TemplateParameters TemplateParameters::WithIngressFactory(std::shared_ptr<http::URLFactory> urls) const {
  TemplateParameters out = *this;
  out.ingressURL_ = std::move(urls);
  return out;
}

// ---- Rendering ----

Context WithTemplateBudget(const Context& ctx) {
  if (TemplateBudget(ctx)) return ctx;
  return WithValue(ctx, kBudgetKey, std::make_shared<tmpl::Budget>());
}

Result<std::string> SystemType::RenderTemplate(const Context& ctx, std::string_view text,
                                               const templates::TemplateParameters& params) const {
  // Resolved before anything else, so rendering fails without a tenant even for a text that builds
  // no URL.
  TARQO_ASSIGN_OR_RETURN(std::string tenant, security::tenantImpl(ctx, ""));
  tmpl::FuncMap funcs;
  funcs["string"] = Conversion("string", "string");
  funcs["integer"] = Conversion("integer", "int64");
  funcs["float"] = Conversion("float", "float64");
  funcs["boolean"] = Conversion("boolean", "bool");
  funcs["date"] = Conversion("date", "time.Time");
  // The clock is read at each call, so two uses in one template can give different times.
  funcs["now"] = {{}, false, [](std::span<const Value>) -> Result<Value> { return Value::Time(Clock()().UTC()); }};
  if (params.tokenFactory()) {
    funcs["token"] = {{tmpl::Param::Text}, false, [f = params.tokenFactory()](std::span<const Value> a) {
                        return TextResult(f(std::string(a[0].AsText())));
                      }};
  }
  const std::string typeName = TypeName();
  if (params.typeTokenFactory()) {
    funcs["typeToken"] = {{tmpl::Param::Text}, true,
                          [f = params.typeTokenFactory(), typeName](std::span<const Value> a) -> Result<Value> {
                            // The function is declared variadic to make its argument optional, so
                            // the upper limit has to be checked here. Without an argument the
                            // token is for this type.
                            if (a.size() > 1) return Error::New("token function expects at most one argument");
                            return TextResult(f(a.empty() ? typeName : std::string(a[0].AsText())));
                          }};
  }
  if (const auto& urls = params.ingressURL()) {
    if (!params.id().empty()) {
      funcs["asset"] = {{tmpl::Param::Text}, false, [urls, tenant, id = params.id()](std::span<const Value> a) {
                          return TextResult(urls->URL(tenant, "/v1/systems/%s/assets/%s", id, a[0].AsText()));
                        }};
    }
    funcs["typeAsset"] = {{tmpl::Param::Text}, false, [urls, tenant, typeName](std::span<const Value> a) {
                            return TextResult(urls->URL(tenant, "/v1/system-types/%s/assets/%s", typeName, a[0].AsText()));
                          }};
    funcs["url"] = {{tmpl::Param::Text}, false, [urls, tenant](std::span<const Value> a) {
                      // Leading slashes are stripped and exactly one is put back: "//a/b" and
                      // "a/b" both become "/a/b". The path goes in as an argument of "%s", so a
                      // percent sign in it is not read as a format.
                      std::string_view path = a[0].AsText();
                      while (path.starts_with('/')) path.remove_prefix(1);
                      return TextResult(urls->URL(tenant, "%s", "/" + std::string(path)));
                    }};
  }
  if (params.funcs()) {
    // Added last, so a function from WithTemplateFunctions replaces a built-in one of the same
    // name.
    for (const auto& [name, f] : *params.funcs()) funcs[name] = f;
  }
  auto out = stutils::RenderTemplate(text, params.values(), funcs, std::nullopt, TemplateBudget(ctx));
  if (!out.ok()) return http::InvalidParamErrorWithCause(out.error().Message(), out.error());
  return out;
}

Result<json::Json> SystemType::renderValue(const Context& ctx, const json::Json& value,
                                           const templates::TemplateParameters& params) const {
  if (!value.IsString()) return value;
  TARQO_ASSIGN_OR_RETURN(std::string s, RenderTemplate(ctx, value.Text(), params));
  return json::String(s);
}

Result<std::string> SystemType::renderString(const Context& ctx, const json::Json& value,
                                             const templates::TemplateParameters& params) const {
  TARQO_ASSIGN_OR_RETURN(json::Json v, renderValue(ctx, value, params));
  return stutils::StringParameter(v);
}

Result<bool> SystemType::renderBool(const Context& ctx, const json::Json& value,
                                    const templates::TemplateParameters& params) const {
  TARQO_ASSIGN_OR_RETURN(json::Json v, renderValue(ctx, value, params));
  return stutils::BooleanParameter(v);
}

Result<systemtypes::SecondsRange> SystemType::renderSecondsRange(const Context& ctx, const json::Json& value,
                                                                 const templates::TemplateParameters& params) const {
  TARQO_ASSIGN_OR_RETURN(json::Json v, renderValue(ctx, value, params));
  return stutils::SecondsRangeParameter(v);
}

Result<json::Json> SystemType::renderObject(const Context& ctx, const json::Json& value,
                                            const templates::TemplateParameters& params) const {
  static constexpr std::string_view kBool = "{{~bool}}";
  if (value.IsString()) {
    // The marker is cut off and only the rest is rendered, then read as a boolean. This lets a
    // setting become a JSON boolean, where a rendered text would otherwise stay a string.
    if (value.Text().starts_with(kBool)) {
      TARQO_ASSIGN_OR_RETURN(bool b, renderBool(ctx, json::String(value.Text().substr(kBool.size())), params));
      return json::Bool(b);
    }
    TARQO_ASSIGN_OR_RETURN(std::string s, renderString(ctx, value, params));
    return json::String(s);
  }
  if (value.IsObject()) {
    std::vector<std::pair<std::string, json::File>> members;
    Error err;
    // Returning false stops the walk; the failure travels out through err, which is checked
    // afterwards.
    value.AsObject().ForEach([&](std::string_view name, const json::File& member) {
      auto key = renderString(ctx, json::String(name), params);
      if (!key.ok()) {
        err = key.error();
        return false;
      }
      // A key that renders to an empty text drops its member, so a condition inside the key can
      // leave a setting out. The value is then not rendered, and errors in it do not show.
      if (key->empty()) return true;
      auto v = renderObject(ctx, member.AsJson(), params);
      if (!v.ok()) {
        err = v.error();
        return false;
      }
      members.emplace_back(std::move(*key), *v);
      return true;
    });
    if (err) return err;
    return json::NewObject(std::move(members));
  }
  if (value.IsArray()) {
    json::Array out = json::NewArraySlice();
    Error err;
    // Unlike object members, elements that render to an empty text are kept, so positions do not
    // shift.
    value.AsArray().ForEach([&](int64_t, const json::File& e) {
      auto v = renderObject(ctx, e.AsJson(), params);
      if (!v.ok()) {
        err = v.error();
        return false;
      }
      out.Append(*v);
      return true;
    });
    if (err) return err;
    return json::Json(out);
  }
  // Numbers, booleans, null and absent values hold no template and pass through.
  return value;
}

// ---- Tokens ----

Result<std::map<std::string, apis::tokens::v1::Token>> SystemType::RenderTokens(std::string_view id,
                                                                                std::string_view idPrefix) const {
  // The id is quoted for the patterns: it stands for itself, whatever it holds.
  const std::string quotedId = tarqo::regexp::QuoteMeta(id);
  std::map<std::string, apis::tokens::v1::Token> out;
  for (const auto& [name, decl] : Tokens.value_or(std::map<std::string, std::optional<TokenConfig>>())) {
    // A null declaration yields no token.
    if (!decl) continue;
    std::vector<std::string> paths;
    // Absent scopes give the single pattern ".*", while an explicit empty list leaves paths empty.
    if (!decl->Scopes) paths.push_back(TokenScopes().at("all"));
    for (const auto& scope : decl->Scopes.value_or(std::vector<std::string>{})) {
      auto it = TokenScopes().find(scope);
      // One unknown scope fails the whole call; tokens built so far are not returned.
      if (it == TokenScopes().end()) return http::InvalidParamErrorf("invalid token scope %s", scope);
      std::string pattern = it->second;
      // The search goes on behind the inserted id, so an id that itself contains "ID" is not
      // replaced again. With id "ID7", "^/systems/ID($|/)" becomes "^/systems/ID7($|/)": the match
      // is at 10 and the next search starts at 13.
      for (size_t at = pattern.find("ID"); at != std::string::npos; at = pattern.find("ID", at + quotedId.size())) {
        pattern.replace(at, 2, quotedId);
      }
      paths.push_back(std::move(pattern));
    }
    apis::tokens::v1::Token t;
    // The prefix is joined without a separator, so it must bring its own. The result map is keyed
    // by the bare name.
    t.Id = std::string(idPrefix) + name;
    t.Description = decl->Description.empty() ? Sprintf("generated by the %s template", Id()) : decl->Description;
    t.TTL = decl->TTL.empty() ? "24h" : decl->TTL;
    t.Paths = std::move(paths);
    out[name] = std::move(t);
  }
  return out;
}

// Builds a token limited to the assets of one type, without storing it. The type name is escaped
// for a URL in the id and quoted in the path pattern, so that a dot in "template.name:1.0" matches
// only a dot.
apis::tokens::v1::Token SystemTypeToken(std::string_view typeName, std::string_view user) {
  apis::tokens::v1::Token t;
  t.Id = "access/system-types/" + nethttp::QueryEscape(typeName);
  t.Description = Sprintf("token for system type assets of type %s", typeName);
  // 87600 hours are 3650 days, about ten years.
  t.TTL = "87600h";
  t.Paths = {"^/system-types/" + tarqo::regexp::QuoteMeta(typeName) + "/assets/.+"};
  // Read once, so the creation and modification times are equal.
  const Time now = Clock()().UTC();
  t.Metadata.CreatedBy = std::string(user);
  t.Metadata.LastModifiedBy = std::string(user);
  t.Metadata.CreatedAt = now;
  t.Metadata.LastModifiedAt = now;
  return t;
}

}  // namespace tarqo::templates
