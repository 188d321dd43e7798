// The analytics event uploader: events of use queued and sent in batches to
// the track endpoint of the Heap analytics service, production events apart
// from the others. One process-wide uploader is made at start-up; its upload
// task starts with the first queued event, and nothing in the tool queues
// events, so the tool runs no thread for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "json/record_decl.h"
#include "nethttp/url.h"
#include "utils/chan.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo::heap {

struct HeapAPIProps {
  std::string Tenant;
  std::string Endpoint;
  int64_t Status = 0;
};
TARQO_JSON_DECLARE_FIELDS(HeapAPIProps);

struct HeapEvent {
  std::string Identity;
  std::string Event;
  std::string Timestamp;
  // The analytics application the event belongs to, and the name of that
  // instance ("production" marks the production one); neither is sent.
  std::string HeapInstanceID;
  std::string HeapInstanceName;
  HeapAPIProps Properties;
};
TARQO_JSON_DECLARE_FIELDS(HeapEvent);

// The body of an upload.
struct HeapReport {
  std::string AppID;
  std::vector<HeapEvent> Events;
};
TARQO_JSON_DECLARE_FIELDS(HeapReport);

// The setting that names the track endpoint, and its value when unset.
inline constexpr const char* EndpointSetting = "heap_track_url";
inline constexpr const char* DefaultEndpoint = "https://heapanalytics.com/api/track";
inline constexpr size_t QueueCapacity = 10000;
inline constexpr size_t BatchSize = 300;

// The outcome of one upload: the response body (when one was read) and the error.
struct UploadResult {
  std::string body;
  Error err;
};

class HeapStorage {
 public:
  explicit HeapStorage(nethttp::URL endpoint, size_t capacity = QueueCapacity, size_t batchSize = BatchSize);

  // Queues an event, waiting while the queue is full; false once closed. The
  // first event starts the upload task of an uploader made by Start.
  bool Enqueue(HeapEvent event);
  // Ends the queue: pollUpload returns, and events still in its batches are
  // not sent.
  void Close();

  // The upload task: takes events until the queue is closed, keeping one
  // batch of production events and one of the others. A batch that holds
  // the batch size is sent when the next event of its kind arrives (with that
  // event's application id) and then replaced by a new one; failed uploads
  // are logged and their events dropped.
  void pollUpload(const Context& ctx);

  // Sends one batch as {"app_id", "events"}. Any status but 200 is an error
  // that carries the body.
  UploadResult uploadEvents(const Context& ctx, const std::vector<HeapEvent>& events, const std::string& appID) const;

  const nethttp::URL& Endpoint() const { return endpoint_; }

 private:
  void pollUploadHandler(const Context& ctx, std::vector<HeapEvent>& batch, HeapEvent event) const;

  friend Error Start();

  nethttp::URL endpoint_;
  BufferedChan<HeapEvent> queue_;
  size_t batchSize_;
  // Set by Start: the first Enqueue starts pollUpload on a detached thread.
  bool ownTask_ = false;
  std::once_flag taskStarted_;
};

// The process-wide uploader; null before Start.
HeapStorage* Storage();

// Start-up: parses the endpoint setting (a malformed address is the error,
// which stops the process) and makes the process-wide uploader, whose
// pollUpload runs on a detached thread with a context that never ends from
// the first queued event on.
Error Start();

}  // namespace tarqo::heap
