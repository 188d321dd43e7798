// What the Kubernetes resources data source's watches cost. An API server
// (a loopback server in a child process, so that its memory is not counted)
// advertises N list-and-watch resources whose watches stay silent; the
// watchers list and watch each one, and the process's resident memory,
// threads and descriptors are measured per watch. A second case streams
// 10 KB events as fast as the socket takes them to a consumer that does
// not read: the watch's buffers must stay bounded (the reader waits).
// Either case ends with an error when its goal is missed.
//
// The process starts from the soft descriptor limit a shell gives (1,024)
// and raises it as the tool does at start (RaiseOpenFileLimit): 600
// resource types, three descriptors a watch, must all be watched. A third
// case runs them under that 1,024 unraised: the failures must name the
// exhaustion of descriptors.
//
//   k8s_watch_bench --benchmark_filter=Idle   # 500, 600 and 3,000 resources
//
// Measured here: about 47 KB, 2 small-stack threads and 3 descriptors per
// idle watch (136 MB for 3,000), and 12 MB of growth behind a lagging
// consumer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "plugin/kubernetes/resources/watchers.h"
#include "utils/context.h"
#include "utils/open_files.h"

namespace {

using namespace tarqo;

// The soft descriptor limit a shell gives.
constexpr rlim_t kShellsLimit = 1024;

// ---- The server (child process: one thread, epoll) --------------------------

struct Conn {
  std::string in;
  std::string out;
  bool flood = false;  // a watch that streams events without end
  bool closeAfter = false;
};

std::string Reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string Chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// "/n<N>/<mode>/<api path>": N resources, mode "idle" or "flood".
void Answer(Conn& c, const std::string& target) {
  size_t q = target.find('?');
  std::string path = target.substr(0, q);
  bool watch = q != std::string::npos && target.find("watch=true", q) != std::string::npos;
  int n = std::atoi(path.c_str() + 2);
  size_t modeAt = path.find('/', 1) + 1;
  size_t apiAt = path.find('/', modeAt);
  std::string mode = path.substr(modeAt, apiAt - modeAt);
  std::string api = apiAt == std::string::npos ? "/" : path.substr(apiAt);
  c.closeAfter = true;
  if (api == "/") {
    c.out = Reply(R"({"paths":["/api/v1","/apis/bench.example/v1"]})");
  } else if (api == "/api/v1") {
    c.out = Reply(R"({"kind":"APIResourceList","groupVersion":"v1","resources":[]})");
  } else if (api == "/apis/bench.example/v1") {
    std::string list = R"({"kind":"APIResourceList","groupVersion":"bench.example/v1","resources":[)";
    for (int i = 0; i < n; i++) {
      if (i) list += ',';
      list += R"({"name":"r)" + std::to_string(i) + R"(","singularName":"r)" + std::to_string(i) +
              R"(","namespaced":true,"kind":"R)" + std::to_string(i) + R"(","verbs":["get","list","watch"]})";
    }
    c.out = Reply(list + "]}");
  } else if (!watch) {
    c.out = Reply(R"({"apiVersion":"bench.example/v1","kind":"RList","metadata":{"resourceVersion":"1"},"items":[]})");
  } else {
    c.out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    c.closeAfter = false;
    c.flood = mode == "flood";
  }
}

std::string FloodChunk() {
  static const std::string chunk = [] {
    std::string ev = R"({"type":"MODIFIED","object":{"apiVersion":"bench.example/v1","kind":"R0","metadata":)"
                     R"({"name":"x","namespace":"default","resourceVersion":"2"},"data":")" +
                     std::string(10000, 'd') + "\"}}\n";
    return Chunk(ev + ev + ev + ev);
  }();
  return chunk;
}

[[noreturn]] void Serve(int lfd) {
  int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::map<int, Conn> conns;
  std::vector<epoll_event> ready(256);
  for (;;) {
    int k = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), -1);
    for (int i = 0; i < k; i++) {
      int fd = ready[i].data.fd;
      if (fd == lfd) {
        for (int cfd; (cfd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
          conns[cfd] = Conn();
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.fd = cfd;
          epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &e);
        }
        continue;
      }
      Conn& c = conns[fd];
      bool drop = false;
      if (ready[i].events & EPOLLIN) {
        char buf[8192];
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) {
          drop = true;
        } else if (c.out.empty() && !c.flood) {
          c.in.append(buf, static_cast<size_t>(r));
          size_t end = c.in.find("\r\n\r\n");
          if (end != std::string::npos) {
            size_t sp1 = c.in.find(' '), sp2 = c.in.find(' ', sp1 + 1);
            Answer(c, c.in.substr(sp1 + 1, sp2 - sp1 - 1));
          }
        }
      }
      if (!drop && c.flood && c.out.size() < 65536) c.out += FloodChunk();
      while (!drop && !c.out.empty()) {
        ssize_t w = write(fd, c.out.data(), c.out.size());
        if (w < 0) {
          drop = errno != EAGAIN;
          break;
        }
        c.out.erase(0, static_cast<size_t>(w));
        if (c.flood && c.out.size() < 65536) c.out += FloodChunk();
      }
      if (!drop && c.out.empty() && c.closeAfter) drop = true;
      if (drop) {
        close(fd);
        conns.erase(fd);
        continue;
      }
      epoll_event e{};
      e.events = EPOLLIN | (c.out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
      e.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
    }
  }
}

// ---- The measuring side ------------------------------------------------------

struct Server {
  int port = 0;
  pid_t pid = -1;
  std::string dir;
};

// Started once, before any thread of ours.
Server& TheServer() {
  static Server* s = [] {
    auto* s = new Server();
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(lfd, 4096) != 0) return s;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    s->port = ntohs(a.sin_port);
    s->pid = fork();
    if (s->pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the benchmark, however that ends
      Serve(lfd);
    }
    close(lfd);
    char tmpl[] = "/tmp/k8s_watch_bench.XXXXXX";
    s->dir = mkdtemp(tmpl);
    setenv("TARQO_CLUSTER_NAME", "bench", 1);
    unsetenv("KUBERNETES_SERVICE_HOST");
    return s;
  }();
  return *s;
}

// The kube configuration of the server, at a path that names N and the mode.
void UseCluster(int n, const std::string& mode) {
  Server& s = TheServer();
  std::string config = s.dir + "/config";
  std::ofstream(config) << "apiVersion: v1\nkind: Config\ncurrent-context: bench\n"
                           "clusters: [{name: bench, cluster: {server: \"http://127.0.0.1:"
                        << s.port << "/n" << n << "/" << mode
                        << "\"}}]\n"
                           "contexts: [{name: bench, context: {cluster: bench, user: u}}]\n"
                           "users: [{name: u, user: {}}]\n";
  setenv("KUBECONFIG", config.c_str(), 1);
}

long StatusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

long Descriptors() {
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
       ++it) {
    n++;
  }
  return n;
}

// Watchers over N resources whose queue is drained by a thread of its own
// (or left full, with drain false).
struct Run {
  Run(int n, const std::string& mode, bool drain) {
    UseCluster(n, mode);
    auto w = resources::Watchers::NewWatchers(std::make_shared<resources::FieldSelectors>(), queue,
                                              std::make_shared<resources::loggingStatusReporter>(), true);
    if (w.ok()) watchers = std::move(*w);
    if (drain) {
      drainer = std::thread([q = queue] {
        while (q->Recv()) {
        }
      });
    }
  }
  ~Run() {
    if (watchers) watchers->Stop();
    queue->Close();
    if (drainer.joinable()) drainer.join();
  }
  std::shared_ptr<resources::Queue> queue = std::make_shared<resources::Queue>(1000);
  std::unique_ptr<resources::Watchers> watchers;
  std::thread drainer;
};

// Waits until the thread count is back at `threads` (the watches' threads
// end a little after Stop).
void Settle(long threads) {
  for (int i = 0; i < 500 && StatusKB("Threads:") > threads; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void BM_IdleWatches(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (TheServer().pid <= 0) {
    state.SkipWithError("no server");
    return;
  }
  {
    // Libraries, pools and caches warmed once.
    Run warm(5, "idle", true);
    (void)warm.watchers->Sync(Background(), true);
  }
  const long threads0 = StatusKB("Threads:");
  Settle(threads0);
  for (auto _ : state) {
    const long rss0 = StatusKB("VmRSS:"), fds0 = Descriptors(), th0 = StatusKB("Threads:");
    const struct mallinfo2 mi0 = mallinfo2();
    Run run(n, "idle", true);
    if (!run.watchers) {
      state.SkipWithError("no watchers");
      break;
    }
    if (Error err = run.watchers->Sync(Background(), true)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int watching = 0;
    for (const auto& k : run.watchers->Keys()) watching += run.watchers->Get(k)->Watching() ? 1 : 0;
    const long rss = StatusKB("VmRSS:") - rss0;
    const struct mallinfo2 mi = mallinfo2();
    const double heap = double(mi.uordblks) - double(mi0.uordblks) + double(mi.hblkhd) - double(mi0.hblkhd);
    state.counters["heap_KB_per_watch"] = heap / 1024.0 / std::max(watching, 1);
    state.counters["watches"] = watching;
    state.counters["rss_MB"] = static_cast<double>(rss) / 1024.0;
    state.counters["KB_per_watch"] = static_cast<double>(rss) / std::max(watching, 1);
    state.counters["threads_per_watch"] =
        static_cast<double>(StatusKB("Threads:") - th0) / std::max(watching, 1);
    state.counters["fds_per_watch"] = static_cast<double>(Descriptors() - fds0) / std::max(watching, 1);
    if (watching != n) state.SkipWithError("not every resource is watched");
    // The goal: a few hundred KB at most, so that thousands stay well under 1 GB.
    if (rss > 300L * std::max(watching, 1)) state.SkipWithError("an idle watch takes more than 300 KB");
  }
  Settle(threads0);
}

// One watch flooded with events while nothing takes them from the queue:
// the growth of resident memory stays bounded.
void BM_LaggingConsumer(benchmark::State& state) {
  if (TheServer().pid <= 0) {
    state.SkipWithError("no server");
    return;
  }
  for (auto _ : state) {
    const long rss0 = StatusKB("VmRSS:");
    Run run(1, "flood", false);
    if (!run.watchers || run.watchers->Sync(Background(), true)) {
      state.SkipWithError("no watch");
      break;
    }
    long peak = 0;
    for (int i = 0; i < 30; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      peak = std::max(peak, StatusKB("VmRSS:") - rss0);
    }
    state.counters["rss_growth_MB"] = static_cast<double>(peak) / 1024.0;
    // The queue, the decoder and the transport's buffer, a few MB in all.
    if (peak > 64 * 1024) state.SkipWithError("a lagging consumer grows the watch's memory without bound");
  }
}

// 600 watches under the soft limit of 1,024 the process started with, not
// raised: the sweep fails, and its errors say that descriptors ran out.
void BM_WatchesBeyondTheLimit(benchmark::State& state) {
  if (TheServer().pid <= 0) {
    state.SkipWithError("no server");
    return;
  }
  rlimit raised{};
  getrlimit(RLIMIT_NOFILE, &raised);
  rlimit shells = raised;
  shells.rlim_cur = std::min<rlim_t>(kShellsLimit, raised.rlim_max);
  const long threads0 = StatusKB("Threads:");
  for (auto _ : state) {
    setrlimit(RLIMIT_NOFILE, &shells);
    std::string err;
    {
      Run run(600, "idle", true);
      if (run.watchers) {
        Error e = run.watchers->Sync(Background(), true);
        err = e ? e.Message() : "";
      }
    }
    setrlimit(RLIMIT_NOFILE, &raised);
    if (err.empty()) {
      state.SkipWithError("600 watches fitted in 1,024 descriptors");
    } else if (err.find("too many open files") == std::string::npos) {
      state.SkipWithError(("the failure does not name the exhaustion of descriptors: " + err.substr(0, 300)).c_str());
    }
  }
  Settle(threads0);
}

BENCHMARK(BM_IdleWatches)->Arg(500)->Arg(600)->Arg(3000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WatchesBeyondTheLimit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LaggingConsumer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // As started from a shell, then as the tool starts.
  rlimit fds{};
  getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur = std::min<rlim_t>(kShellsLimit, fds.rlim_max);
  setrlimit(RLIMIT_NOFILE, &fds);
  tarqo::RaiseOpenFileLimit();
  TheServer();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (TheServer().pid > 0) {
    kill(TheServer().pid, SIGKILL);
    waitpid(TheServer().pid, nullptr, 0);
  }
  std::filesystem::remove_all(TheServer().dir);
  return 0;
}
