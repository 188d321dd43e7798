// Pooled gzip writers and readers.
//
// Setting up a deflate or inflate stream allocates large tables, so writers
// (one pool per compression level) and readers are kept ready and lent out
// together with a release function. The borrower calls the release function
// exactly once, after the last use; it finishes the stream and returns the
// object to its pool, whatever the outcome. The pools are safe for use from
// many threads; a borrowed object belongs to its borrower alone.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "utils/ferrors/result.h"
#include "utils/io.h"

namespace tarqo::gzip {

// Compression levels.
inline constexpr int HuffmanOnly = -2;
inline constexpr int DefaultCompression = -1;
inline constexpr int NoCompression = 0;
inline constexpr int BestSpeed = 1;
inline constexpr int BestCompression = 9;

using Release = std::function<Error()>;

// Compresses what is written to it into a gzip stream on its destination.
class GzipWriter : public Writer {
 public:
  explicit GzipWriter(int level);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Starts a new gzip member on dest, keeping the level and the tables.
  void Reset(Writer* dest);
  Error Write(std::string_view data) override;
  // Writes out everything compressed so far.
  Error Flush();
  // Finishes the stream with the gzip trailer (dest is not closed).
  Error Close();
  int Level() const { return level_; }

 private:
  Error deflateSome(int flush, std::string_view in);
  struct State;
  std::unique_ptr<State> s_;
  int level_;
  Writer* dest_ = nullptr;
  Error err_;
  bool closed_ = false;
};

// Decompresses a gzip stream (members back to back) from its source.
class GzipReader : public Reader {
 public:
  GzipReader();
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Starts reading src: reads and checks the gzip header.
  Error Reset(Reader* src);
  Result<size_t> Read(char* buf, size_t n) override;
  Error Close();

 private:
  Error fill();
  Error readHeader();
  struct State;
  std::unique_ptr<State> s_;
  Reader* src_ = nullptr;
  Error err_;
};

// A pooled writer at the level (-2 to 9) set up on out, with its release function.
std::pair<GzipWriter*, Release> GetWriterLevel(Writer& out, int level);
// The same at the default level.
std::pair<GzipWriter*, Release> GetWriter(Writer& out);
// A pooled reader set up on in, with its release function; a broken header
// gives the error (and the reader goes back to its pool).
Result<std::pair<GzipReader*, Release>> GetReader(Reader& in);

}  // namespace tarqo::gzip
