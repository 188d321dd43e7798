// Reads arbitrary bytes as an agent configuration (YAML or JSON) and runs
// every section parser over what parses. Besides crashes and hangs it checks
// that the active configuration never holds a service's credentials.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "agent/logs.h"
#include "agent/rest.h"
#include "agent/sections.h"
#include "rego/value/value_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto cfg = agent::ParseConfig(raw, "fuzz");
  if (!cfg.ok()) return 0;
  auto services = agent::rest::ParseServicesConfig(cfg->services);
  std::vector<std::string> names;
  if (services.ok()) {
    for (const auto& s : *services) names.push_back(s.name);
  }
  auto keys = agent::ParseKeysConfig(cfg->keys);
  agent::KeyConfigs k = keys.ok() ? *keys : agent::KeyConfigs{};
  (void)agent::ParseDiscoveryConfig(cfg->discovery, names, k);
  (void)agent::ParseBundleConfig(cfg->bundle, names, k);
  (void)agent::ParseBundlesConfig(cfg->bundles, names, k);
  (void)agent::logs::ParseConfig(cfg->decisionLogs, names, cfg->PluginNames());
  rego::Value active = cfg->ActiveConfig();
  if (active.Get(rego::Value::String("keys"))) std::abort();
  // No service of the active configuration keeps its credentials or headers.
  if (const rego::Term* svcs = active.Get(rego::Value::String("services"))) {
    auto check = [](const rego::Value& svc) {
      if (svc.Is(rego::Kind::Object) &&
          (svc.Get(rego::Value::String("credentials")) || svc.Get(rego::Value::String("headers"))))
        std::abort();
    };
    if (svcs->value.Is(rego::Kind::Array)) {
      for (const auto& t : svcs->value.Elems()) check(t.value);
    } else if (svcs->value.Is(rego::Kind::Object)) {
      for (const auto& [k, v] : svcs->value.Items()) check(v.value);
    }
  }
  return 0;
}
