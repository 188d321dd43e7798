// Watch streams: the API server's answer to a watch request is a stream of
// JSON events {"type": ..., "object": {...}}, one after the other (the server
// ends each with a newline). "ERROR" events carry a Status.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/value.h"
#include "nethttp/io.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/signal.h"

namespace nethttp {
struct Response;
}  // namespace nethttp

namespace kube {

struct WatchEvent {
  std::string type;  // "ADDED", "MODIFIED", "DELETED", "BOOKMARK", "ERROR"
  tarqo::json::Json object;
};

// Reads one event's JSON text; anything else than an object with a text
// "type" is an error.
tarqo::Result<WatchEvent> DecodeWatchEvent(std::string_view text);

// Cuts a byte stream into events as the bytes arrive, whatever the chunks.
class EventDecoder {
 public:
  // An event longer than `limit` bytes is an error naming the limit.
  explicit EventDecoder(size_t limit = nethttp::kMaxAnswerBytes) : limit_(limit) {}
  void Feed(std::string_view bytes);
  // The next whole event, none while more bytes are needed; malformed text
  // and an event past the limit are errors (and the decoder should not be
  // used after one).
  tarqo::Result<std::optional<WatchEvent>> Next();
  // Bytes of an unfinished event are waiting.
  bool Pending() const;
  // The length of the text of the event Next returned last.
  size_t LastSize() const { return lastSize_; }

 private:
  std::string buf_;
  size_t start_ = 0;  // first byte of the event being framed
  size_t pos_ = 0;    // scan position
  int depth_ = 0;
  bool inString_ = false;
  bool escape_ = false;
  size_t limit_;
  size_t lastSize_ = 0;
};

// What a watch holds of decoded events that its consumer has not taken yet:
// at most this many, and this many bytes of their text (one event always
// fits). A full queue makes the reader wait.
inline constexpr size_t kWatchQueueEvents = 64;
inline constexpr size_t kWatchQueueBytes = size_t(4) << 20;

// A running watch: a reader task (on a small stack) decodes the stream's
// events as they come into a bounded queue; while the queue is full it
// reads no more, so a consumer that lags holds the server back instead of
// filling memory. An idle watch holds no read buffer.
class WatchStream {
 public:
  struct Next {
    enum Kind { Event, Ended, Signalled } kind = Ended;
    WatchEvent event;
    int signal = -1;  // index of the signal that fired
  };

  // Takes over an open response (status 2xx) and the cancel function of its
  // request's context; an event longer than maxEventBytes ends the stream
  // as undecodable text does.
  WatchStream(std::unique_ptr<nethttp::Response> resp, std::function<void()> cancel,
              size_t maxEventBytes = nethttp::kMaxAnswerBytes);
  ~WatchStream();
  WatchStream(const WatchStream&) = delete;
  WatchStream& operator=(const WatchStream&) = delete;

  // Waits for the next event, the end of the stream (closed by the server,
  // cut, or stopped), or the first of the signals. A stream cut inside an
  // event just ends; undecodable text gives one "ERROR" event with a Status
  // "unable to decode an event from the watch stream: ..." and then the end.
  Next Wait(std::span<const tarqo::Signal> signals = {});
  // Ends the stream: the request is aborted; later waits see the end.
  void Stop();

 private:
  struct State;
  // The reader task: decodes the body's events into the queue until the
  // body ends, fails or the stream is stopped.
  static void readEvents(State* st, nethttp::Response* r, size_t maxEventBytes);

  std::shared_ptr<State> state_;
};

}  // namespace kube
