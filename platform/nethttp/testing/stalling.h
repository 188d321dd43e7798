// Test helper: a loopback listener for the deadlines of clients, which
// accepts every connection, reads the request and then answers slowly or
// not at all. One thread serves every connection, and a connection is
// closed here as soon as its client goes, so that a test can count the
// threads and descriptors a client leaves behind. For test programs only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nethttp/request.h"

namespace nethttp::testing {

class StallingListener {
 public:
  enum class Mode {
    // Reads the request and never answers.
    Silent,
    // Sends the headers of a 200 answer of 1,000 bytes and ten of them,
    // then one more byte per `every` (none with zero).
    Trickle,
  };

  // The ten bytes a trickling answer starts with: the start of a JSON object.
  static constexpr const char* kTrickleStart = "{\"result\":";

  explicit StallingListener(Mode mode, std::chrono::milliseconds every = std::chrono::milliseconds(0))
      : mode_(mode), every_(every) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listener_, 256);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    (void)!::pipe2(wake_, O_CLOEXEC | O_NONBLOCK);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StallingListener() {
    stop_ = true;
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (auto& [fd, c] : conns_) ::close(fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  StallingListener(const StallingListener&) = delete;
  StallingListener& operator=(const StallingListener&) = delete;

  // A request whose line starts with `requestLine` ("POST /v1/updates/transactions ")
  // gets `response` (a whole HTTP answer, see JSONResponse) once `after`
  // has passed in silence, and its connection is closed.
  void Answer(std::string requestLine, std::string response,
              std::chrono::milliseconds after = std::chrono::milliseconds(0)) {
    std::lock_guard lock(mu_);
    answers_.push_back({std::move(requestLine), std::move(response), after});
  }
  static std::string JSONResponse(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Connections accepted so far, and those whose client has not gone yet.
  int Accepted() const { return accepted_; }
  int Open() const { return open_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Canned {
    std::string prefix;
    std::string response;
    std::chrono::milliseconds after;
  };
  struct Conn {
    std::string request;
    bool decided = false;
    bool trickling = false;
    size_t sent = 0;  // of the trickled body
    Clock::time_point next;
    std::string pending;  // a canned answer due at `next`
  };

  // Whether the request has come whole (its head and declared body), with its line.
  bool Complete(const std::string& request, std::string* line) const {
    const size_t end = request.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    *line = request.substr(0, request.find("\r\n"));
    size_t length = 0;
    std::string head = request.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
    return request.size() >= end + 4 + length;
  }

  void Decide(int fd, Conn& c) {
    std::string line;
    if (!Complete(c.request, &line)) return;
    c.decided = true;
    c.request.clear();
    std::optional<Canned> canned;
    {
      std::lock_guard lock(mu_);
      for (const Canned& a : answers_) {
        if (line.rfind(a.prefix, 0) == 0) {
          canned = a;
          break;
        }
      }
    }
    if (canned) {
      c.pending = canned->response;
      c.next = Clock::now() + canned->after;
      return;
    }
    if (mode_ == Mode::Silent) return;
    Send(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n" +
                 std::string(kTrickleStart));
    c.sent = 10;
    c.trickling = every_.count() > 0;
    c.next = Clock::now() + every_;
  }

  static void Send(int fd, const std::string& data) {
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
      } else {
        return;
      }
    }
  }

  void Drop(int fd) {
    ::close(fd);
    conns_.erase(fd);
    open_--;
  }

  void Serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      int timeout = 100;
      const Clock::time_point now = Clock::now();
      for (auto& [fd, c] : conns_) {
        fds.push_back({fd, POLLIN, 0});
        if (c.trickling || !c.pending.empty()) {
          auto due = std::chrono::duration_cast<std::chrono::milliseconds>(c.next - now).count();
          timeout = std::max(0, std::min(timeout, static_cast<int>(due)));
        }
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          conns_[fd] = Conn{};
          accepted_++;
          open_++;
        }
      }
      for (size_t i = 2; i < fds.size(); i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int fd = fds[i].fd;
        char buf[16384];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          Drop(fd);
          continue;
        }
        if (n < 0) continue;
        Conn& c = conns_[fd];
        if (c.decided) continue;  // a silent listener reads whatever comes
        c.request.append(buf, static_cast<size_t>(n));
        Decide(fd, c);
      }
      const Clock::time_point later = Clock::now();
      std::vector<int> answered;
      for (auto& [fd, c] : conns_) {
        if (!c.pending.empty() && later >= c.next) {
          Send(fd, c.pending);
          answered.push_back(fd);
        }
        if (!c.trickling || later < c.next) continue;
        Send(fd, "x");
        c.next = later + every_;
        if (++c.sent >= 1000) c.trickling = false;
      }
      for (int fd : answered) Drop(fd);
    }
  }

  const Mode mode_;
  const std::chrono::milliseconds every_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::mutex mu_;
  std::vector<Canned> answers_;
  std::map<int, Conn> conns_;  // the serving thread's alone
  std::thread thread_;
};

// The peers a client is tried against: one that never answers, one that
// sends its headers and ten bytes and then nothing, and one that then
// trickles a byte a second.
struct Stall {
  const char* name;
  StallingListener::Mode mode;
  std::chrono::milliseconds every;
};
inline std::vector<Stall> Stalls() {
  return {{"silent", StallingListener::Mode::Silent, std::chrono::milliseconds(0)},
          {"headers and ten bytes", StallingListener::Mode::Trickle, std::chrono::milliseconds(0)},
          {"a byte a second", StallingListener::Mode::Trickle, std::chrono::milliseconds(1000)}};
}

// The process's default idle deadline, shortened for as long as this lives.
class ScopedDefaultIdle {
 public:
  explicit ScopedDefaultIdle(tarqo::Duration d) : saved_(DefaultIdleTimeout()) { SetDefaultIdleTimeout(d); }
  ~ScopedDefaultIdle() { SetDefaultIdleTimeout(saved_); }
  ScopedDefaultIdle(const ScopedDefaultIdle&) = delete;
  ScopedDefaultIdle& operator=(const ScopedDefaultIdle&) = delete;

 private:
  const tarqo::Duration saved_;
};

}  // namespace nethttp::testing
