/*
 * Turns the open body of a watch response into a queue of decoded events. A reader thread feeds
 * the bytes to EventDecoder, which cuts out complete JSON objects, and pushes the results into
 * State, where Wait picks them up for the consumer. Both threads share State under its mutex: a
 * condition variable holds the reader back while the queue is full, and a replaceable signal wakes
 * the consumer. Stop releases a blocked reader and calls the cancel function; the destructor then
 * joins the thread before State can go.
 */
#include "k8s/watch.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "json/decode.h"
#include "k8s/status.h"
#include "nethttp/request.h"
#include "utils/sprintf.h"
#include "utils/thread.h"

namespace kube {

using tarqo::Errorf;
using tarqo::Result;
using tarqo::Signal;
namespace json = tarqo::json;

Result<WatchEvent> DecodeWatchEvent(std::string_view text) {
  auto doc = json::DecodeText(text);
  if (!doc.ok()) return doc.error();
  json::Object o = doc->AsObject();
  if (!o) return Errorf("watch event is not an object");
  json::Json type = o.Value("type");
  if (!type.IsString()) return Errorf("watch event has no type");
  return WatchEvent{std::string(type.Text()), o.Value("object")};
}

void EventDecoder::Feed(std::string_view bytes) {
  // Consumed bytes are dropped only when nothing else is left, or when they pass 64 KiB and
  // outweigh the rest, which keeps copying rare. With start_ at 70000 of 100000 bytes, the last
  // 30000 move to the front and pos_ shifts along, so a half-scanned event resumes at the same
  // byte.
  if (start_ > 0 && start_ == buf_.size()) {
    buf_.clear();
    start_ = pos_ = 0;
  } else if (start_ > 65536 && start_ * 2 > buf_.size()) {
    buf_.erase(0, start_);
    pos_ -= start_;
    start_ = 0;
  }
  buf_.append(bytes);
}

bool EventDecoder::Pending() const {
  // start_ stays at the head of an unfinished event, so whatever is left besides whitespace
  // belongs to an event not yet returned.
  for (size_t i = start_; i < buf_.size(); i++) {
    char c = buf_[i];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return true;
  }
  return false;
}

Result<std::optional<WatchEvent>> EventDecoder::Next() {
  // Depth 0 means between events. Otherwise the scan resumes at pos_ with its string and escape
  // state intact: after {"a":"} the brace counts as string text, and a later "} closes the string
  // and then the object, giving 9 bytes.
  if (depth_ == 0) {
    while (start_ < buf_.size() && (buf_[start_] == ' ' || buf_[start_] == '\n' || buf_[start_] == '\r' ||
                                    buf_[start_] == '\t')) {
      start_++;
    }
    if (start_ == buf_.size()) return std::optional<WatchEvent>();
    if (buf_[start_] != '{') return Errorf("invalid character %q looking for beginning of value", std::string(1, buf_[start_]));
    pos_ = start_;
  }
  for (; pos_ < buf_.size(); pos_++) {
    char c = buf_[pos_];
    if (inString_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      continue;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      depth_++;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) {
        if (pos_ + 1 - start_ > limit_) break;
        std::string_view text(buf_.data() + start_, pos_ + 1 - start_);
        lastSize_ = text.size();
        pos_++;
        // Moved on before decoding, so the text counts as consumed even if it turns out to be
        // malformed.
        start_ = pos_;
        auto ev = DecodeWatchEvent(text);
        if (!ev.ok()) return ev.error();
        return std::optional<WatchEvent>(std::move(*ev));
      }
    }
  }
  // An event past the limit, whole or still coming, is not held.
  if (std::min(pos_ + 1, buf_.size()) - start_ > limit_) return nethttp::TooLargeError(limit_, "a watch event");
  return std::optional<WatchEvent>();
}

// Decoded events wait here for the consumer; a full queue stops the reader
// (and so, through the transport's own bound, the socket) until the
// consumer takes one.
struct WatchStream::State {
  std::mutex mu;
  std::condition_variable space;
  struct Queued {
    WatchEvent event;
    size_t bytes;  // of its text
  };
  std::deque<Queued> events;
  size_t queuedBytes = 0;
  bool ended = false;
  bool stopped = false;
  Signal changed = Signal::Make();
  std::function<void()> cancel;
  tarqo::Thread reader;

  // Call with mu held. Wait copies the signal under the same lock, so a change made after its
  // check closes the very signal it is about to wait on.
  void notify() {
    changed.Close();
    changed = Signal::Make();
  }
  // Queues e once there is room; false when the stream was stopped meanwhile.
  bool push(WatchEvent e, size_t bytes) {
    std::unique_lock lock(mu);
    space.wait(lock, [&] {
      // An empty queue accepts an event of any size; without that, one larger than
      // kWatchQueueBytes would block the reader for good.
      return stopped || events.empty() ||
             (events.size() < kWatchQueueEvents && queuedBytes + bytes <= kWatchQueueBytes);
    });
    if (stopped) return false;
    events.push_back({std::move(e), bytes});
    queuedBytes += bytes;
    notify();
    return true;
  }
  void end() {
    std::lock_guard lock(mu);
    ended = true;
    notify();
  }
};

void WatchStream::readEvents(State* st, nethttp::Response* r, size_t maxEventBytes) {
  EventDecoder dec(maxEventBytes);
  // An idle watch holds no read buffer: the first bytes come through a
  // small one, later ones through a larger one made then.
  char first[512];
  std::vector<char> buf;
  for (;;) {
    char* at = buf.empty() ? first : buf.data();
    size_t size = buf.empty() ? sizeof first : buf.size();
    nethttp::ReadResult rr = r->body->Read(at, size);
    if (rr.n > 0) {
      // The bytes just read are in first, so growing buf does not invalidate the pointer passed to
      // Feed.
      if (buf.empty()) buf.resize(32 * 1024);
      dec.Feed(std::string_view(at, rr.n));
      for (;;) {
        auto ev = dec.Next();
        if (!ev.ok()) {
          StatusError s;
          s.message =
              tarqo::Sprintf("unable to decode an event from the watch stream: %s", ev.error().Message());
          s.reason = "InternalError";
          s.code = 500;
          s.status = json::NewObject({{"kind", json::String("Status")},
                                      {"apiVersion", json::String("v1")},
                                      {"status", json::String("Failure")},
                                      {"message", json::String(s.message)},
                                      {"reason", json::String(s.reason)},
                                      {"code", json::Float(int64_t(500))}});
          // Queued like an event from the server, after those already decoded, so the consumer
          // sees the failure in order. The result does not matter, since the reader ends either
          // way.
          st->push(WatchEvent{"ERROR", s.status}, 0);
          (void)r->body->Close();
          st->end();
          return;
        }
        if (!*ev) break;
        if (!st->push(std::move(**ev), dec.LastSize())) {
          // Setting the read's error lets the check below leave the outer loop too.
          rr.err = tarqo::Error::New("stopped");
          break;
        }
      }
    }
    if (rr.err) break;  // the end, a cut inside an event, or the abort of Stop
  }
  (void)r->body->Close();
  st->end();
}

WatchStream::WatchStream(std::unique_ptr<nethttp::Response> resp, std::function<void()> cancel,
                         size_t maxEventBytes)
    : state_(std::make_shared<State>()) {
  state_->cancel = std::move(cancel);
  // Shared so that the response is still here to be closed if the thread cannot start.
  std::shared_ptr<nethttp::Response> r(std::move(resp));
  // The reader holds a bare pointer to State, which is valid because the destructor joins the
  // thread first.
  auto reader =
      tarqo::Thread::Start([st = state_.get(), r, maxEventBytes] { readEvents(st, r.get(), maxEventBytes); });
  if (reader.ok()) {
    state_->reader = std::move(*reader);
  } else {
    // No thread for the reader: the stream ends at once, as a cut one does.
    (void)r->body->Close();
    state_->end();
  }
}

WatchStream::~WatchStream() {
  Stop();
  state_->reader.Join();
}

void WatchStream::Stop() {
  {
    // Set under the lock so that push cannot test the flag, miss the notification and then sleep.
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
  }
  state_->space.notify_all();
  // Runs again when the destructor follows an explicit Stop, so the function must bear repeated
  // calls.
  if (state_->cancel) state_->cancel();
}

WatchStream::Next WatchStream::Wait(std::span<const Signal> signals) {
  for (;;) {
    Signal changed;
    {
      std::lock_guard lock(state_->mu);
      // Queued events come before the end and before the caller's signals, so those decoded before
      // a cut are still delivered.
      if (!state_->events.empty()) {
        Next n;
        n.kind = Next::Event;
        n.event = std::move(state_->events.front().event);
        state_->queuedBytes -= state_->events.front().bytes;
        state_->events.pop_front();
        state_->space.notify_all();
        return n;
      }
      if (state_->ended) return Next{};
      changed = state_->changed;
    }
    std::vector<Signal> all(signals.begin(), signals.end());
    all.push_back(changed);
    int which = tarqo::WaitAny(std::span<const Signal>(all));
    // The caller's signals come first in the list: with two of them, 0 and 1 are theirs, and 2 is
    // the queue's own, which sends the loop back to look again.
    if (which >= 0 && static_cast<size_t>(which) < signals.size()) {
      Next n;
      n.kind = Next::Signalled;
      n.signal = which;
      return n;
    }
  }
}

}  // namespace kube
