/*
 * Wraps one REST client in typed calls of the core API, whose group name is the empty string.
 * Listing and fetching go through the dynamic client, which shares that REST client, while log
 * reading builds its own request and streams the answer. Failures come back as the error of the
 * Result.
 */
#include "k8s/clientset.h"

namespace kube {

using tarqo::Result;
namespace json = tarqo::json;

Result<std::shared_ptr<Clientset>> Clientset::New(const Config& config) {
  auto rest = RESTClient::New(config);
  if (!rest.ok()) return rest.error();
  return std::make_shared<Clientset>(std::move(*rest));
}

Result<UnstructuredList> Clientset::ListEvents(const Context& ctx, const std::string& ns) const {
  return dynamic_.List(ctx, {"", "v1", "events"}, ns);
}

Result<UnstructuredList> Clientset::ListPods(const Context& ctx, const std::string& ns) const {
  return dynamic_.List(ctx, {"", "v1", "pods"}, ns);
}

Result<json::Object> Clientset::GetPod(const Context& ctx, const std::string& ns, const std::string& name) const {
  return dynamic_.Get(ctx, {"", "v1", "pods"}, ns, name);
}

Result<Clientset::PodLog> Clientset::GetLogs(const Context& ctx, const std::string& ns, const std::string& pod,
                                             const std::string& container) const {
  // Both names go into the request path below, so a bad one is refused before a request is built.
  if (tarqo::Error err = CheckNamespace(ns)) return err;
  if (tarqo::Error err = CheckName(pod)) return err;
  RestRequest r;
  r.path = ResourcePath({"", "v1", "pods"}, ns) + "/" + PathSegment(pod) + "/log";
  r.query = {{"container", container}};
  r.accept = "*/*";
  auto resp = rest_->Stream(ctx, r);
  if (!resp.ok()) return resp.error();
  // Closing the body of a log read in part ends the exchange.
  nethttp::ReadPrefixResult read = nethttp::ReadPrefix(*(*resp)->body, rest_->config().maxAnswerBytes);
  (void)(*resp)->body->Close();
  // Checked after the body is closed, so a failed read ends the exchange too.
  if (read.err) return read.err;
  return PodLog{std::move(read.data), read.cut};
}

std::vector<std::string> PodContainerNames(const json::Object& pod) {
  std::vector<std::string> names;
  json::Object spec = pod.Value("spec").AsObject();
  // A pod without a spec yields an empty list, not an error; list items that are not objects are
  // skipped.
  if (!spec) return names;
  if (json::Array cs = spec.Value("containers").AsArray()) {
    for (int64_t i = 0; i < cs.Len(); i++) {
      if (json::Object c = cs.Value(i).AsObject()) names.emplace_back(c.Value("name").Text());
    }
  }
  return names;
}

}  // namespace kube
