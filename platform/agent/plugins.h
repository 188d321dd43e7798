// The plugin manager of the agent runtime, used without being started: it
// holds the parsed configuration, one REST client per service, the labels,
// the public keys, the runtime information that evaluations receive, and
// the compiler and store that the decision-log plugin evaluates its drop
// and mask rules on.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "agent/rest.h"
#include "rego/bundle/bundle.h"
#include "rego/compiler/compiler.h"
#include "rego/evaluation/store.h"
#include "utils/ferrors/result.h"

namespace agent {

struct ManagerOptions {
  // Sent with every request of the services' clients unless a request sets
  // its own.
  std::string userAgent = "tarqo";
};

class Manager {
 public:
  // A manager from a configuration document (YAML or JSON) with the runtime id.
  static tarqo::Result<std::unique_ptr<Manager>> New(std::string_view rawConfig, std::string id,
                                                     std::shared_ptr<rego::Store> store, ManagerOptions opts = {});
  // A manager from a configuration already parsed.
  static tarqo::Result<std::unique_ptr<Manager>> FromConfig(Config cfg, std::string id,
                                                            std::shared_ptr<rego::Store> store,
                                                            ManagerOptions opts = {});

  const std::string& ID() const { return id_; }
  const Config& GetConfig() const { return config_; }

  // The names of the configured services, in configuration order.
  std::vector<std::string> Services() const;
  // The client of a service, or null.
  const rest::Client* Client(std::string_view service) const;

  std::map<std::string, std::string> Labels() const;
  // Replaces the labels whole.
  void SetLabels(std::map<std::string, std::string> labels);

  const std::map<std::string, rego::bundle::KeyConfig>& PublicKeys() const { return keys_; }

  // What evaluations receive as the runtime information: {"config": the
  // active configuration, "env": the environment, "version": the version}.
  rego::Value Info() const { return info_; }

  // The compiler of the active policies (null until one is set).
  std::shared_ptr<const rego::Compiler> GetCompiler() const;
  void SetCompiler(std::shared_ptr<const rego::Compiler> c);
  std::shared_ptr<rego::Store> Store() const;
  void SetStore(std::shared_ptr<rego::Store> s);

 private:
  Manager() = default;

  std::string id_;
  Config config_;
  std::vector<rest::Client> clients_;
  std::map<std::string, rego::bundle::KeyConfig> keys_;
  rego::Value info_;

  mutable std::mutex mu_;
  std::map<std::string, std::string> labels_;
  std::shared_ptr<const rego::Compiler> compiler_;
  std::shared_ptr<rego::Store> store_;
};

}  // namespace agent
