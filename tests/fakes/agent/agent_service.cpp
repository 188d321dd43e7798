/*
 * Answers an agent runtime's HTTP requests on a loopback port from tables that a test fills in.
 * The server's threads run the handlers while the test calls the setters and readers, so both
 * sides share one Impl under its mutex. A GET is recorded, then looked up among the bundles and
 * the JSON routes. A POST to the logs path is recorded, held if asked, then redirected or answered
 * with the next scripted status, and its events are kept when it is accepted. WaitForEvents lets a
 * test block until enough of them have come in.
 */
#include "fakes/agent/agent_service.h"

#include <httplib.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "rego/syntax/parser.h"
#include "rego/value/value_json.h"

namespace tarqo::fakes {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Window bits 31 are 15 plus 16, which makes zlib expect a gzip wrapper. Input that is cut short
// makes inflate return Z_BUF_ERROR once nothing is left to read, so the result is false, with the
// bytes inflated so far left in out.
bool Gunzip(const std::string& in, std::string* out) {
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return false;
    }
    out->append(buf, sizeof buf - z.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&z);
  return true;
}

}  // namespace

std::string BundleArchive(const std::map<std::string, std::string>& modules, const std::string& dataJSON,
                          const std::string& revision) {
  rego::bundle::Bundle b;
  b.manifest.revision = revision;
  b.manifest.regoVersion = 0;
  auto data = rego::ParseJSONValue(dataJSON);
  if (data.ok()) b.data = *data;
  for (const auto& [path, text] : modules) {
    rego::bundle::ModuleFile f;
    f.path = path;
    f.relativePath = path;
    f.raw = text;
    rego::ParserOptions po;
    po.version = rego::RegoVersion::V0;
    auto m = rego::ParseModule(path, text, po);
    if (m.ok()) f.parsed = *m;
    b.modules.push_back(std::move(f));
  }
  std::string out;
  (void)rego::bundle::Write(b, &out);
  return out;
}

// mu guards the state that tests and handlers share; server, thread and port are set up by the
// constructor and used without it.
struct AgentService::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  struct Bundle {
    std::string archive, etag;
  };
  std::map<std::string, Bundle> bundles;
  std::map<std::string, std::pair<int, std::string>> json;
  std::string logsPath = "/v1/logs";
  std::vector<int> logStatuses{200};
  std::string logsRedirect;
  int logsRedirectStatus = 307;
  bool holdLogs = false;
  std::condition_variable released;
  // Index of the next status in logStatuses; a redirected upload does not move it.
  size_t uploads = 0;
  std::vector<RecordedRequest> requests;
  std::vector<rego::Value> events;

  // The caller must hold mu. Header names are lowercased so that a name has one spelling whatever
  // the client sent.
  RecordedRequest Record(const httplib::Request& req) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    size_t q = req.target.find('?');
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    rec.body = req.body;
    for (const auto& [k, v] : req.headers) rec.headers.emplace(Lower(k), v);
    requests.push_back(rec);
    return rec;
  }

  // Bundles are tried before JSON routes, so a path set in both serves the bundle. Requests that
  // end in 404 are recorded too.
  void Get(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    RecordedRequest rec = Record(req);
    arrived.notify_all();
    if (auto it = bundles.find(req.path); it != bundles.end()) {
      const Bundle& b = it->second;
      if (!b.etag.empty()) res.set_header("ETag", b.etag);
      if (!b.etag.empty() && rec.Header("If-None-Match") == b.etag) {
        res.status = 304;
        return;
      }
      res.status = 200;
      res.set_content(b.archive, "application/gzip");
      return;
    }
    if (auto it = json.find(req.path); it != json.end()) {
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
      return;
    }
    res.status = 404;
  }

  void Post(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu);
    Record(req);
    if (req.path == logsPath && holdLogs) {
      arrived.notify_all();
      // Waiting gives up mu, so HoldLogs and the readers can run meanwhile. The redirect and the
      // status are read after the wait and so reflect what the test has set by then.
      released.wait_for(lock, std::chrono::seconds(60), [this] { return !holdLogs; });
    }
    int status = 404;
    if (req.path == logsPath && !logsRedirect.empty()) {
      res.status = logsRedirectStatus;
      res.set_header("Location", logsRedirect);
      arrived.notify_all();
      return;
    }
    if (req.path == logsPath) {
      // With statuses {500, 200}, uploads 0 picks 500, 1 picks 200, and 2 is capped at index 1, so
      // 200 repeats. The list must not be empty, or size() - 1 would wrap around; SetLogsStatuses
      // sees to that.
      status = logStatuses[std::min(uploads, logStatuses.size() - 1)];
      uploads++;
      if (status >= 200 && status < 300) {
        std::string body;
        // The server may have inflated the body already.
        bool gz = req.body.size() >= 2 && uint8_t(req.body[0]) == 0x1f && uint8_t(req.body[1]) == 0x8b;
        bool ok = gz ? Gunzip(req.body, &body) : (body = req.body, true);
        auto arr = ok ? rego::ParseJSONValue(body) : tarqo::Result<rego::Value>(tarqo::Error::New("bad gzip"));
        if (!arr.ok() || !arr->Is(rego::Kind::Array)) {
          // A body that is not a JSON array turns an accepting status into 400, yet the upload has
          // used up its place in logStatuses.
          status = 400;
        } else {
          for (const auto& t : arr->Elems()) events.push_back(t.value);
        }
      }
    }
    arrived.notify_all();
    res.status = status;
  }
};

AgentService::AgentService() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->server.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) { impl->Get(req, res); });
  impl->server.Post(".*", [impl](const httplib::Request& req, httplib::Response& res) { impl->Post(req, res); });
  impl->server.set_keep_alive_max_count(1);
  // Binding before the thread starts means the port is known by the time the constructor returns.
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  for (int i = 0; i < 1000 && !impl->server.is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Held uploads are let go first: a handler still waiting in Post could delay the join by up to a
// minute. The join comes before impl_ is freed because the handlers use a raw pointer to it.
AgentService::~AgentService() {
  HoldLogs(false);
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void AgentService::SetBundle(const std::string& path, std::string archive, std::string etag) {
  std::lock_guard lock(impl_->mu);
  impl_->bundles[path] = {std::move(archive), std::move(etag)};
}

void AgentService::SetJSON(const std::string& path, int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->json[path] = {status, std::move(body)};
}

void AgentService::SetLogsPath(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->logsPath = path;
}

void AgentService::SetLogsRedirect(const std::string& location, int status) {
  std::lock_guard lock(impl_->mu);
  impl_->logsRedirect = location;
  impl_->logsRedirectStatus = status;
}

void AgentService::HoldLogs(bool hold) {
  std::lock_guard lock(impl_->mu);
  impl_->holdLogs = hold;
  if (!hold) impl_->released.notify_all();
}

void AgentService::SetLogsStatuses(std::vector<int> statuses) {
  std::lock_guard lock(impl_->mu);
  if (statuses.empty()) statuses = {200};
  impl_->logStatuses = std::move(statuses);
  // A new list starts at its first status, however many uploads came before.
  impl_->uploads = 0;
}

std::vector<RecordedRequest> AgentService::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> AgentService::RequestsTo(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

std::vector<rego::Value> AgentService::Events() const {
  std::lock_guard lock(impl_->mu);
  return impl_->events;
}

// Counts events, not uploads: one upload with three events satisfies n = 3. Gives false if the
// time runs out first.
bool AgentService::WaitForEvents(size_t n, int timeoutMs) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return impl_->events.size() >= n; });
}

std::string AgentService::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int AgentService::Port() const { return impl_->port; }

}  // namespace tarqo::fakes
