/*
 * Start makes the one uploader, and callers reach it through Storage. Enqueue puts events on a
 * bounded queue; a single task running pollUpload takes them off, sorts them into two batches and
 * posts each full batch as JSON. The batches are locals of that task, so they need no lock; the
 * queue is what the threads share. Upload errors end in the log and never reach the caller of
 * Enqueue.
 */
#include "services/gateway/heap/heap.h"

#include <atomic>
#include <thread>

#include "config/config.h"
#include "http/requests.h"
#include "json/record.h"
#include "log/log.h"
#include "nethttp/client.h"
#include "utils/sprintf.h"

namespace tarqo::heap {

TARQO_JSON_DEFINE_FIELDS(HeapAPIProps, {"tenant", &T::Tenant}, {"endpoint", &T::Endpoint}, {"status", &T::Status});
TARQO_JSON_DEFINE_FIELDS(HeapEvent, {"identity", &T::Identity}, {"event", &T::Event}, {"timestamp", &T::Timestamp},
                         {"properties", &T::Properties});
TARQO_JSON_DEFINE_FIELDS(HeapReport, {"app_id", &T::AppID}, {"events", &T::Events});

namespace {

bool IsProduction(const HeapEvent& e) { return e.HeapInstanceName == "production"; }

}  // namespace

HeapStorage::HeapStorage(nethttp::URL endpoint, size_t capacity, size_t batchSize)
    : endpoint_(std::move(endpoint)), queue_(capacity), batchSize_(batchSize) {}

// An uploader not made by Start has no task of its own: someone must run pollUpload, or Enqueue
// blocks once the queue is full.
bool HeapStorage::Enqueue(HeapEvent event) {
  // A thread that waits on an empty queue costs every process its start.
  if (ownTask_) std::call_once(taskStarted_, [this] { std::thread([this] { pollUpload(Background()); }).detach(); });
  return queue_.Send(std::move(event));
}

void HeapStorage::Close() { queue_.Close(); }

void HeapStorage::pollUpload(const Context& ctx) {
  std::vector<HeapEvent> production, other;
  production.reserve(batchSize_);
  other.reserve(batchSize_);
  const std::string endpoint = endpoint_.String();
  // Recv gives an empty optional when the queue has been closed, which ends the loop.
  while (auto event = queue_.Recv()) {
    bool prod = IsProduction(*event);
    log::Debugf(ctx, "processing heap event for %s at %s (production == %t)", event->HeapInstanceName, endpoint, prod);
    // The event is moved away here, so its kind is worked out and logged beforehand.
    pollUploadHandler(ctx, prod ? production : other, std::move(*event));
  }
}

// The size is tested before the new event is added. With a batch size of 300, the 301st production
// event sends the first 300 and becomes the first of the next batch; until it comes, the full
// batch waits.
void HeapStorage::pollUploadHandler(const Context& ctx, std::vector<HeapEvent>& batch, HeapEvent event) const {
  if (batch.size() >= batchSize_) {
    UploadResult r = uploadEvents(ctx, batch, event.HeapInstanceID);
    if (r.err) {
      log::Warning(ctx).Err(r.err).Msgf("failed to upload %q heap events", event.HeapInstanceName);
    } else {
      log::Infof(ctx, "successfully uploaded %d %s events to heap at %s with response body %s", batch.size(),
                 event.HeapInstanceName, endpoint_.String(), r.body);
    }
    // Failed events are not retried.
    batch.clear();
  }
  batch.push_back(std::move(event));
}

// Blocks until the response has been read, and nothing is taken from the queue meanwhile. Each
// failure gets its own message, wrapping the cause where there is one.
UploadResult HeapStorage::uploadEvents(const Context& ctx, const std::vector<HeapEvent>& events,
                                       const std::string& appID) const {
  HeapReport report{appID, events};
  auto text = json::Encode(report);
  if (!text.ok()) return {"", Errorf("unable to encode JSON tenant report for heap analytics: %w", text.error())};
  std::string body = std::move(*text) + "\n";
  auto req = http::NewRequest(ctx, "POST", endpoint_, nethttp::NewBytesReader(std::move(body)),
                              {http::WithHeader("Content-Type", "application/json; charset=utf-8")});
  if (!req.ok()) return {"", Errorf("unexpected error creating request for heap analytics: %w", req.error())};
  auto resp = nethttp::DefaultClient()->Do(*req);
  if (!resp.ok()) return {"", Errorf("unexpected error submitting data to heap analytics: %w", resp.error())};
  auto& r = **resp;
  auto read = nethttp::ReadAllLimited(*r.body);
  // Stands before the check of the read error, so it runs whether or not the read succeeded.
  http::ConsumeResponseBody(&r);
  if (read.err) return {"", Errorf("could not decode response body from heap analytics: %w", read.err)};
  if (r.statusCode != 200) {
    return {read.data,
            Errorf("unexpected status code after submitting data to heap analytics: %d %s", r.statusCode, read.data)};
  }
  return {std::move(read.data), {}};
}

namespace {
// Atomic, because Storage may be called from other threads while Start publishes the pointer.
std::atomic<HeapStorage*> storage{nullptr};
}  // namespace

HeapStorage* Storage() { return storage.load(); }

// Does nothing once an uploader exists. After a malformed address the pointer stays null, so a
// later call tries again.
Error Start() {
  if (storage.load() != nullptr) return {};
  auto setting = config::Settings(EndpointSetting);
  // A setting that cannot be read is treated like an empty one: both fall back to the default
  // endpoint.
  std::string raw = setting.ok() && !setting->empty() ? *setting : DefaultEndpoint;
  auto endpoint = nethttp::ParseURL(raw);
  if (!endpoint.ok()) return endpoint.error();
  // Lives until the process ends, as does its task.
  auto* s = new HeapStorage(std::move(*endpoint));
  // Set before the pointer is published, so any thread that gets the uploader from Storage sees
  // the flag already true.
  s->ownTask_ = true;
  storage.store(s);
  return {};
}

}  // namespace tarqo::heap
