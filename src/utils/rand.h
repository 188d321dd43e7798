// The process-wide pseudo-random source (safe for concurrent use) and the
// system's cryptographic random source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/ferrors/error.h"

namespace tarqo {

// Uniform in [0, 1).
double RandFloat64();
// Uniform in [0, n); n must be positive.
int64_t RandInt63n(int64_t n);

// Fills buf with bytes from the kernel's cryptographic source.
Error CryptoRandom(void* buf, size_t n);

}  // namespace tarqo
