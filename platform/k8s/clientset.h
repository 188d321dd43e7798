// Typed calls of the core API that the support command makes: events and
// pods of a namespace, one pod, and a container's log.
#pragma once

#include <memory>
#include <string>

#include "json/value.h"
#include "k8s/dynamic.h"
#include "k8s/rest.h"

namespace kube {

class Clientset {
 public:
  static tarqo::Result<std::shared_ptr<Clientset>> New(const Config& config);
  explicit Clientset(std::shared_ptr<RESTClient> rest) : rest_(std::move(rest)), dynamic_(rest_) {}

  // The EventList / PodList of the namespace ("" for all).
  tarqo::Result<UnstructuredList> ListEvents(const Context& ctx, const std::string& ns) const;
  tarqo::Result<UnstructuredList> ListPods(const Context& ctx, const std::string& ns) const;
  tarqo::Result<tarqo::json::Object> GetPod(const Context& ctx, const std::string& ns, const std::string& name) const;
  // The current log of one container, as the server sends it: its
  // beginning, up to the most the client reads of one answer
  // (Config::maxAnswerBytes), when it is longer.
  struct PodLog {
    std::string text;
    bool cut = false;  // the log went on past the text
  };
  tarqo::Result<PodLog> GetLogs(const Context& ctx, const std::string& ns, const std::string& pod,
                                const std::string& container) const;

  const std::shared_ptr<RESTClient>& rest() const { return rest_; }

 private:
  std::shared_ptr<RESTClient> rest_;
  DynamicClient dynamic_;
};

// The names of the pod's regular containers, in order (init and
// ephemeral containers not included).
std::vector<std::string> PodContainerNames(const tarqo::json::Object& pod);

}  // namespace kube
