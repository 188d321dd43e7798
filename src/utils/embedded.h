// Files built into the program (cmake/embed.cmake writes their tables).
#pragma once

#include <cstddef>
#include <string_view>

namespace tarqo {

struct EmbeddedFile {
  const char* path;  // relative to the embedded directory, "/"-separated
  const char* data;  // the bytes, followed by a NUL
  size_t size;

  std::string_view Bytes() const { return {data, size}; }
};

}  // namespace tarqo
