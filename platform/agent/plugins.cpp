/*
 * Builds a manager from a configuration in one pass and then hands out its parts. New parses the
 * text and passes the result to FromConfig, which creates the clients, the keys and the runtime
 * information in that order and returns the first error in place of a half-built manager. After
 * that, the setters replace only the labels, the compiler and the store, under one mutex that
 * their getters take too; the clients, keys and runtime information stay as built and are read
 * without it.
 */
#include "agent/plugins.h"

#include <set>

extern char** environ;

namespace agent {

using rego::Term;
using rego::Value;
using tarqo::Error;
using tarqo::Result;

namespace {

// The environment without the variables that may carry the services'
// credentials: those the configuration referred to and, for signed
// requests, the cloud credentials.
Value Environment(const Config& cfg, const std::vector<rest::Client>& clients) {
  // A copy, so that adding the signing variables below leaves the configuration itself unchanged.
  std::set<std::string> hidden = cfg.envReferences;
  for (const auto& c : clients) {
    if (c.Config().s3Signing) hidden.insert({"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"});
  }
  std::vector<std::pair<Term, Term>> items;
  for (char** e = environ; e && *e; e++) {
    std::string_view kv(*e);
    // The split is at the first equals sign, so A=b=c gives the name A and the value b=c. An entry
    // without one is left out.
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos || hidden.count(std::string(kv.substr(0, eq)))) continue;
    items.emplace_back(Term(Value::String(std::string(kv.substr(0, eq)))),
                       Term(Value::String(std::string(kv.substr(eq + 1)))));
  }
  return Value::Object(std::move(items));
}

}  // namespace

Result<std::unique_ptr<Manager>> Manager::New(std::string_view rawConfig, std::string id,
                                              std::shared_ptr<rego::Store> store, ManagerOptions opts) {
  auto cfg = ParseConfig(rawConfig, id);
  if (!cfg.ok()) return cfg.error();
  return FromConfig(std::move(*cfg), std::move(id), std::move(store), std::move(opts));
}

Result<std::unique_ptr<Manager>> Manager::FromConfig(Config cfg, std::string id, std::shared_ptr<rego::Store> store,
                                                     ManagerOptions opts) {
  std::unique_ptr<Manager> m(new Manager());
  auto services = rest::ParseServicesConfig(cfg.services);
  if (!services.ok()) return services.error();
  for (auto& s : *services) {
    auto c = rest::Client::New(std::move(s), opts.userAgent);
    if (!c.ok()) return c.error();
    m->clients_.push_back(std::move(*c));
  }
  auto keys = ParseKeysConfig(cfg.keys);
  if (!keys.ok()) return keys.error();
  m->keys_ = std::move(*keys);
  m->id_ = std::move(id);
  m->labels_ = cfg.labels;
  // Must come after the clients are built, because their signing settings decide which variables
  // are hidden, and before cfg is moved away. The value is a snapshot: a later SetLabels does not
  // alter it.
  m->info_ = Value::Object({{Term(Value::String("config")), Term(cfg.ActiveConfig())},
                            {Term(Value::String("env")), Term(Environment(cfg, m->clients_))},
                            {Term(Value::String("version")), Term(Value::String(std::string(Version())))}});
  m->config_ = std::move(cfg);
  m->store_ = store ? std::move(store) : std::make_shared<rego::InMemoryStore>();
  return m;
}

std::vector<std::string> Manager::Services() const {
  std::vector<std::string> out;
  for (const auto& c : clients_) out.push_back(c.Service());
  return out;
}

// The pointer leads into clients_, so it must not be used after the manager is gone.
const rest::Client* Manager::Client(std::string_view service) const {
  for (const auto& c : clients_) {
    if (c.Service() == service) return &c;
  }
  return nullptr;
}

std::map<std::string, std::string> Manager::Labels() const {
  std::lock_guard lock(mu_);
  return labels_;
}

void Manager::SetLabels(std::map<std::string, std::string> labels) {
  std::lock_guard lock(mu_);
  labels_ = std::move(labels);
}

// The caller shares ownership, so a compiler replaced by SetCompiler in the meantime lives on
// until the caller releases it.
std::shared_ptr<const rego::Compiler> Manager::GetCompiler() const {
  std::lock_guard lock(mu_);
  return compiler_;
}

void Manager::SetCompiler(std::shared_ptr<const rego::Compiler> c) {
  std::lock_guard lock(mu_);
  compiler_ = std::move(c);
}

std::shared_ptr<rego::Store> Manager::Store() const {
  std::lock_guard lock(mu_);
  return store_;
}

void Manager::SetStore(std::shared_ptr<rego::Store> s) {
  std::lock_guard lock(mu_);
  store_ = std::move(s);
}

}  // namespace agent
