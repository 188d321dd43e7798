// A loopback service for agent runtimes (cpp-httplib on 127.0.0.1, a free
// port): it serves bundle archives with ETags (304 when If-None-Match
// names the current one), scripted JSON routes such as a system, and a
// decision-log receiver that gunzips each upload and records its events.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakes/service.h"
#include "rego/bundle/bundle.h"
#include "rego/value/value.h"

namespace tarqo::fakes {

// A bundle archive made by the engine's writer: modules (path -> text,
// parsed as version 0), data documents merged at the root, a revision.
std::string BundleArchive(const std::map<std::string, std::string>& modules, const std::string& dataJSON = "{}",
                          const std::string& revision = "");

class AgentService {
 public:
  AgentService();
  ~AgentService();
  AgentService(const AgentService&) = delete;
  AgentService& operator=(const AgentService&) = delete;

  // Serves the archive at path under the ETag (none when empty).
  void SetBundle(const std::string& path, std::string archive, std::string etag);
  // Answers GET path with status and JSON body.
  void SetJSON(const std::string& path, int status, std::string body);
  // Where decision logs are received (default "/v1/logs").
  void SetLogsPath(const std::string& path);
  // Answers every upload with a redirect (307 unless told) to location
  // (none when empty).
  void SetLogsRedirect(const std::string& location, int status = 307);
  // While held, an upload is answered only once released (or after a
  // minute): a slow decision-log endpoint.
  void HoldLogs(bool hold);
  // Statuses of successive uploads, the last repeating (default 200).
  // Events of an upload answered with anything but 2xx are not recorded.
  void SetLogsStatuses(std::vector<int> statuses);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& method, const std::string& path) const;
  // Events of accepted uploads, in arrival order.
  std::vector<rego::Value> Events() const;
  bool WaitForEvents(size_t n, int timeoutMs = 10000) const;

  std::string URL() const;
  int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarqo::fakes
