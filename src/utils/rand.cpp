/*
 * Supplies pseudo-random numbers from one generator shared by the process under a mutex, and
 * random bytes straight from the kernel.
 */
#include "utils/rand.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

namespace tarqo {

namespace {

struct Source {
  std::mutex mu;
  std::mt19937_64 gen{std::random_device{}()};
};

Source& ProcessSource() {
  // Not deleted, so it stays usable during static destruction at exit.
  static Source* s = new Source;
  return *s;
}

}  // namespace

double RandFloat64() {
  Source& s = ProcessSource();
  std::lock_guard<std::mutex> lock(s.mu);
  // 53 random bits, as Go's Float64.
  return static_cast<double>(s.gen() >> 11) / static_cast<double>(uint64_t(1) << 53);
}

int64_t RandInt63n(int64_t n) {
  Source& s = ProcessSource();
  std::lock_guard<std::mutex> lock(s.mu);
  // Both bounds are inclusive, hence n - 1.
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  return dist(s.gen);
}

Error CryptoRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::string("read random bytes: ") + std::strerror(errno));
    }
    // getrandom may deliver fewer bytes than asked, so the loop goes on behind them.
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

}  // namespace tarqo
