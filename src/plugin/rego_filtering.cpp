/*
 * Filters JSON data through a Rego policy that is fetched as a bundle over HTTP. Both entry points
 * lead to the same path: download brings the policy up to date, then evaluate runs the prepared
 * query over the input. The bundle's Etag makes repeated downloads conditional, so an unchanged
 * policy is neither sent nor prepared again. Query, store and Etag are shared between calls
 * without a lock, so calls on one object must not overlap.
 */
#include "plugin/rego_filtering.h"

#include <optional>

#include "config/urls/urls.h"
#include "http/errors.h"
#include "http/requests.h"
#include "json/regoast/ast.h"
#include "log/log.h"
#include "nethttp/client.h"
#include "rego/bundle/bundle.h"
#include "rego/evaluation/rego.h"
#include "utils/sprintf.h"

namespace tarqo::plugin {

namespace {

// The scope of the tenant token the bundle service accepts.
constexpr const char* kTokenId = "access/tarqo/datasources";

class regoConf final : public RegoFiltering {
 public:
  regoConf(std::string filter, std::string query, std::string tenant, std::string policyPath,
           std::shared_ptr<security::TokenProvider> tp)
      : filter_(std::move(filter)),
        query_(std::move(query)),
        tenant_(std::move(tenant)),
        policyPath_(std::move(policyPath)),
        tp_(std::move(tp)) {}

  Result<json::Json> Apply(const Context& ctx, const json::Json& input) override {
    return apply(ctx, json::AST(input));
  }
  Result<json::Json> ApplyAST(const Context& ctx, const rego::Value& input) override { return apply(ctx, input); }

 private:
  // Plain joining works because NewRegoFiltering ends the path with a slash and takes a leading
  // one off the filter.
  std::string url() const { return policyPath_ + filter_; }

  Result<json::Json> apply(const Context& ctx, const rego::Value& input) {
    log::Log event = log::TimedDebugEvent(ctx, "datasources", "transform", "apply");
    auto out = evaluate(ctx, input);
    if (!out.ok()) event.Err(out.error());
    event.Send();
    return out;
  }

  Result<json::Json> evaluate(const Context& ctx, const rego::Value& input) {
    // Runs before each evaluation. If it fails the call fails, even when an earlier query is still
    // held, so data is not filtered by a policy that could not be confirmed.
    TARQO_RETURN_IF_ERROR(download(ctx));
    rego::EvalParams params;
    params.ctx = &ctx;
    params.input = input;
    params.store = store_.get();
    auto rows = cachedQuery_->Eval(params);
    if (!rows.ok()) return Errorf("could not evaluate policy filter: %w", rows.error());
    std::vector<json::Json> values;
    for (const rego::QueryResult& row : *rows) {
      for (const rego::ExpressionValue& e : row.expressions) {
        // Only expressions whose text equals the configured query exactly count as results.
        if (e.text != query_) continue;
        auto v = json::OpaValueToJSON(e.value);
        if (!v.ok()) return Errorf("could not evaluate policy filter: %w", v.error());
        values.push_back(*v);
      }
    }
    // A single match is returned bare, other counts as a list: one match 7 gives 7, none gives [],
    // and 7 and 8 give [7, 8].
    if (values.size() == 1) return values[0];
    json::Array list = json::NewArraySlice();
    for (const json::Json& v : values) list.Append(v);
    return json::Json(list);
  }

  // Fetches the bundle unless the one held is still current (304); the
  // prepared query and the Etag change only with a bundle that prepares.
  Error download(const Context& ctx) {
    const std::string u = url();
    const bool trace = log::V(ctx, log::kTrace);
    log::Log event = log::TimedDebugEvent(ctx, "datasources", "transform", "download");
    event.Str("filter", u).Str("query", query_);
    struct Send {
      log::Log& e;
      // Sends the log event on every way out of download, early error returns included.
      ~Send() { e.Send(); }
    } send{event};

    if (!tp_) return Errorf("could not obtain a token: %w", Error::New("no token provider"));
    auto token = tp_->Get(ctx, tenant_, kTokenId);
    if (!token.ok()) return Errorf("could not obtain a token: %w", token.error());
    std::vector<http::RequestOption> options;
    if (!tenant_.empty()) options.push_back(http::WithTenant(tenant_));
    options.push_back(http::WithBearer(token->second));
    // Empty until a bundle with an Etag has been prepared; until then the request is unconditional
    // and the full bundle is asked for.
    if (!etag_.empty()) options.push_back(http::WithHeader("If-None-Match", etag_));
    auto req = http::NewRequest(ctx, "GET", u, nullptr, options);
    if (!req.ok()) return Errorf("could not create http request %q: %w", u, req.error());
    event.Request(*req, trace);

    auto resp = nethttp::DefaultClient()->Do(*req);
    if (!resp.ok()) return Errorf("could not download bundle %q: %w", u, resp.error());
    nethttp::Response& r = **resp;
    event.Response(r, trace);
    // Read ahead of the switch because error replies use the body too; a read error matters only
    // for a 200, where the body is the bundle.
    nethttp::ReadAllResult body = nethttp::ReadAllLimited(*r.body);
    (void)r.body->Close();

    switch (r.statusCode) {
      case 200: {
        if (body.err) return Errorf("could not read bundle %q: %w", u, body.err);
        auto b = rego::bundle::Read(body.data);
        if (!b.ok()) return Errorf("could not read bundle %q: %w", u, b.error());
        auto activated = rego::bundle::Activate({{filter_, &*b}});
        if (!activated.ok()) return Errorf("could not prepare bundle %q: %w", u, activated.error());
        auto prepared = rego::PreparedEvalQuery::Prepare(activated->compiler, query_);
        if (!prepared.ok()) return Errorf("could not prepare bundle %q: %w", u, prepared.error());
        // Reached only after reading, activating and preparing have all worked. Were the Etag
        // stored earlier, a bundle that fails to prepare would be answered with 304 next time and
        // the old query would pass for current.
        cachedQuery_ = std::move(*prepared);
        store_ = activated->store;
        etag_ = r.header.Get("Etag");
        return Error();
      }
      case 304:
        // "Not modified" is of no use when no query is held yet.
        if (!cachedQuery_) return Errorf("could not fetch policy %q for filtering", u);
        return Error();
      // Fails the call but leaves the held query and Etag in place for a later attempt.
      case 404:
        return Errorf("could not fetch policy %q for filtering", u);
      default: {
        Error err = http::ReadError(r.statusCode, r.status, body.data);
        // Adds the error read from the body if there is one; otherwise the status line has to do.
        if (err) return Errorf("an unexpected error occurred when fetching policy %q for filtering: %s: %w", u, r.status, err);
        return Errorf("an unexpected error occurred when fetching policy %q for filtering: %s", u, r.status);
      }
    }
  }

  const std::string filter_;
  const std::string query_;
  const std::string tenant_;
  const std::string policyPath_;
  std::shared_ptr<security::TokenProvider> tp_;
  std::optional<rego::PreparedEvalQuery> cachedQuery_;
  // Belongs to the same bundle as cachedQuery_; evaluation gets a bare pointer to it, and this
  // reference keeps it alive.
  std::shared_ptr<rego::InMemoryStore> store_;
  std::string etag_;
};

}  // namespace

Result<std::unique_ptr<RegoFiltering>> NewRegoFiltering(const Config& config, const std::string& tenant,
                                                         const std::string& bundleServiceURL,
                                                         std::shared_ptr<security::TokenProvider> tp) {
  TARQO_ASSIGN_OR_RETURN(std::string filter, config.GetString("policy_filter"));
  TARQO_ASSIGN_OR_RETURN(std::string query, config.GetString("policy_query"));
  // With neither key set there is no filtering: the result is a success that holds a null pointer,
  // which callers have to check for.
  if (filter.empty() && query.empty()) return std::unique_ptr<RegoFiltering>();
  if (filter.empty() || query.empty()) return Error::New("both policy_filter and policy_query parameters must be set");
  // The filter is a path below the bundle route: nothing that climbs out of
  // it or turns into a query or fragment.
  for (std::string_view bad : {"..", "?", "#"}) {
    // Searches the whole text, so "a..b" is refused along with "../a".
    if (filter.find(bad) != std::string::npos) return Errorf("invalid policy_filter %q", filter);
  }
  std::string base = bundleServiceURL.empty() ? urls::AgentBundleURL().String() : bundleServiceURL;
  if (!base.empty() && base.back() == '/') base.pop_back();
  // Together with the line above this avoids a double slash: a filter "/a/b" ends up as
  // "/v1/bundles/a/b" below the base. One slash is removed on each side, not more.
  if (!filter.empty() && filter.front() == '/') filter.erase(0, 1);
  return std::unique_ptr<RegoFiltering>(
      new regoConf(std::move(filter), std::move(query), tenant, base + "/v1/bundles/", std::move(tp)));
}

}  // namespace tarqo::plugin
