/*
 * Writes each member as 512-byte blocks: Header emits the metadata, Data the content with its
 * padding, and Close the end mark. Calls go in that order, and the bytes given to Data must match
 * the size given to Header. A name or size that the plain fields cannot hold goes out first, as an
 * extra entry made with the same Block and Data.
 */
#include "utils/tar/tar.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tarqo::tar {

namespace {

constexpr char kZeros[512] = {};

// Octal field of a tar header, NUL-terminated, zero-padded to its width.
void PutOctal(char* field, size_t width, uint64_t v) {
  // Fills from the right and drops digits beyond the width, so v must fit. Mode 0644 in a field of
  // 8 becomes 0000644 and a NUL.
  for (size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  field[width - 1] = '\0';
}

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\0'; });
}

// Where a name splits into the header's prefix (at most 155 bytes) and name
// (at most 100) fields: the index of the slash, 0 when it fits whole, npos
// when it does not fit.
size_t UstarSplit(std::string_view name) {
  if (name.size() <= 100) return 0;
  if (name.size() > 256) return std::string_view::npos;
  // The first index that leaves at most 100 bytes after the slash: a 150-byte name is searched
  // from 49.
  size_t from = name.size() > 101 ? name.size() - 101 : 0;
  for (size_t i = name.find('/', from); i != std::string_view::npos; i = name.find('/', i + 1)) {
    if (i > 155) break;
    if (i > 0 && name.size() - i - 1 <= 100 && name.size() - i - 1 > 0) return i;
  }
  return std::string_view::npos;
}

std::string PaxRecord(std::string_view key, std::string_view value) {
  // "<len> <key>=<value>\n", where len counts the whole record, itself included.
  size_t rest = key.size() + value.size() + 3;
  // The length counts its own digits, so this repeats until it settles: key "path" with a 120-byte
  // value has rest 127, tries 128 and ends at 130.
  size_t len = rest + 1;
  while (std::to_string(len).size() + rest != len) len = std::to_string(len).size() + rest;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

}  // namespace

Error TarWriter::Header(std::string_view name, bool dir, int64_t size) {
  const uint64_t usize = dir ? 0 : static_cast<uint64_t>(size);
  size_t split = IsASCII(name) ? UstarSplit(name) : std::string_view::npos;
  const bool bigSize = usize > 077777777777ull;
  if (split == std::string_view::npos || bigSize) {
    std::string records;
    if (split == std::string_view::npos) records += PaxRecord("path", name);
    if (bigSize) records += PaxRecord("size", std::to_string(usize));
    std::string base(name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1));
    std::string paxName = "PaxHeader/" + base;
    if (!IsASCII(paxName) || paxName.size() > 100) paxName = "PaxHeader/entry";
    // An 'x' entry describes the member that follows it, so it and its records must come right
    // before the real header.
    TARQO_RETURN_IF_ERROR(Block(paxName, "", 'x', records.size(), 0644));
    TARQO_RETURN_IF_ERROR(Data(records));
  }
  std::string_view fieldName = name;
  std::string_view prefix;
  if (split == std::string_view::npos) {
    fieldName = name.substr(0, std::min<size_t>(name.size(), 100));
  } else if (split > 0) {
    prefix = name.substr(0, split);
    fieldName = name.substr(split + 1);
  }
  return Block(fieldName, prefix, dir ? '5' : '0', bigSize ? 0 : usize, dir ? 0755 : 0644);
}

Error TarWriter::Data(std::string_view data) {
  TARQO_RETURN_IF_ERROR(out_->Write(data));
  // 700 bytes get 324 of padding, a multiple of 512 gets none. Each call pads, so a member split
  // over several calls needs multiples of 512 in all but the last.
  size_t pad = (512 - data.size() % 512) % 512;
  if (pad > 0) TARQO_RETURN_IF_ERROR(out_->Write(std::string_view(kZeros, pad)));
  return Error();
}

Error TarWriter::Close() {
  TARQO_RETURN_IF_ERROR(out_->Write(std::string_view(kZeros, 512)));
  return out_->Write(std::string_view(kZeros, 512));
}

Error TarWriter::Block(std::string_view name, std::string_view prefix, char type, uint64_t size, int mode) {
  char h[512] = {};
  if (!name.empty()) std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  PutOctal(h + 100, 8, static_cast<uint64_t>(mode));
  PutOctal(h + 108, 8, 0);
  PutOctal(h + 116, 8, 0);
  PutOctal(h + 124, 12, size);
  PutOctal(h + 136, 12, static_cast<uint64_t>(std::max<int64_t>(mtime_, 0)));
  // The checksum is summed with its own field as spaces. It is at most 512 * 255 = 130560, which
  // fits six octal digits.
  std::memset(h + 148, ' ', 8);
  h[156] = type;
  std::memcpy(h + 257, "ustar\0" "00", 8);
  PutOctal(h + 329, 8, 0);
  PutOctal(h + 337, 8, 0);
  if (!prefix.empty()) std::memcpy(h + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  PutOctal(h + 148, 7, sum);
  h[155] = ' ';
  return out_->Write(std::string_view(h, sizeof h));
}

}  // namespace tarqo::tar
