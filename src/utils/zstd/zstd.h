// Pooled zstd encoders at four levels (1 fastest, 2 the default, 3 better
// compression, 4 best compression), lent out like the gzip writers: with a
// release function that finishes the frame and returns the encoder to its pool.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "utils/ferrors/result.h"
#include "utils/io.h"

namespace tarqo::zstd {

inline constexpr int SpeedFastest = 1;
inline constexpr int SpeedDefault = 2;
inline constexpr int SpeedBetterCompression = 3;
inline constexpr int SpeedBestCompression = 4;

using Release = std::function<Error()>;

// Compresses what is written to it into one zstd frame on its destination.
class Encoder : public Writer {
 public:
  explicit Encoder(int level);
  ~Encoder() override;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void Reset(Writer* dest);
  Error Write(std::string_view data) override;
  // Ends the frame (dest is not closed).
  Error Close();
  int Level() const { return level_; }

 private:
  Error stream(std::string_view in, bool end);
  struct State;
  std::unique_ptr<State> s_;
  int level_;
  Writer* dest_ = nullptr;
  Error err_;
  bool closed_ = false;
};

// A pooled encoder at the level (1 to 4) set up on out, with its release function.
std::pair<Encoder*, Release> GetEncoder(Writer& out, int level);

// Decompresses a whole zstd input (for tests and tools).
Result<std::string> DecodeAll(std::string_view compressed);

}  // namespace tarqo::zstd
