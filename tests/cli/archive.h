// Archives for tests: gzip-compressed tar archives built and listed in
// memory, gzip streams that inflate far beyond their size, and whole files
// read back.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tarqo::clitest {

enum EntryType { File, Dir, Symlink, Hardlink };

struct TarEntry {
  std::string name;
  EntryType type = File;
  std::string data;  // a file's content, or the target of a link
  // As listed; TarGz writes 0755 or 0644 and time 0.
  int mode = 0;
  int64_t mtime = 0;
};

inline la_ssize_t AppendToString(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

inline std::string TarGz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, AppendToString, nullptr);
  for (const TarEntry& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.type == Dir ? AE_IFDIR : e.type == Symlink ? AE_IFLNK : AE_IFREG);
    archive_entry_set_perm(ae, e.type == Dir ? 0755 : 0644);
    if (e.type == Symlink) archive_entry_set_symlink(ae, e.data.c_str());
    if (e.type == Hardlink) archive_entry_set_hardlink(ae, e.data.c_str());
    if (e.type == File) archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, ae);
    if (e.type == File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The entries of a gzip-compressed tar archive, in order.
inline std::vector<TarEntry> ListTarGz(const std::string& data) {
  std::vector<TarEntry> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, data.data(), data.size()) == ARCHIVE_OK) {
    archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      TarEntry t{archive_entry_pathname(e), archive_entry_filetype(e) == AE_IFDIR ? Dir : File, "",
                 static_cast<int>(archive_entry_perm(e)), static_cast<int64_t>(archive_entry_mtime(e))};
      char buf[4096];
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) t.data.append(buf, static_cast<size_t>(n));
      out.push_back(std::move(t));
    }
  }
  archive_read_free(a);
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Raw deflate blocks of `text`, ended by a full flush (byte-aligned, with no
// reference outside them) or, when last, by the final block.
inline std::string DeflateBlocks(const std::string& text, bool last) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, last ? Z_FINISH : Z_FULL_FLUSH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A gzip stream of runs, each a piece `count` times over, made without
// compressing any piece more than once: self-contained deflate blocks repeat.
inline std::string GzipOfRuns(const std::vector<std::pair<std::string, size_t>>& runs) {
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
  auto crc = [](const std::string& s) {
    return crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
  };
  uLong sum = crc32(0, nullptr, 0);
  uint64_t size = 0;
  for (size_t r = 0; r < runs.size(); r++) {
    const auto& [piece, count] = runs[r];
    const bool lastRun = r + 1 == runs.size();
    // The stream ends with the last run's last piece (or an empty block).
    const size_t inner = lastRun && count > 0 ? count - 1 : count;
    const std::string blocks = DeflateBlocks(piece, false);
    for (size_t i = 0; i < inner; i++) out += blocks;
    if (lastRun) out += DeflateBlocks(count > 0 ? piece : std::string(), true);
    const uLong pieceCrc = crc(piece);
    for (size_t i = 0; i < count; i++) sum = crc32_combine(sum, pieceCrc, static_cast<z_off_t>(piece.size()));
    size += piece.size() * count;
  }
  for (uint32_t v : {static_cast<uint32_t>(sum), static_cast<uint32_t>(size)}) {
    for (int b = 0; b < 4; b++) out += static_cast<char>(v >> (8 * b) & 0xff);
  }
  return out;
}

// A gzip stream of head, `count` times chunk, then tail.
inline std::string GzipOfRepeats(const std::string& head, const std::string& chunk, size_t count,
                                 const std::string& tail) {
  return GzipOfRuns({{head, 1}, {chunk, count}, {tail, 1}});
}

inline std::string TarOctal(uint64_t v, int width) {
  std::string s(static_cast<size_t>(width), '0');
  for (int i = width - 1; i >= 0 && v; i--, v >>= 3) s[static_cast<size_t>(i)] = static_cast<char>('0' + (v & 7));
  return s;
}

// A header block of `size` stored bytes with the type flag and magic, its
// checksum computed once `fill` has put in the rest.
template <class Fill>
std::string TarBlock(const std::string& name, uint64_t size, char type, const std::string& magic, Fill fill) {
  std::string h(512, '\0');
  auto put = [&](size_t at, const std::string& v) { h.replace(at, v.size(), v); };
  put(0, name.substr(0, 100));
  put(100, TarOctal(0644, 7));
  put(108, TarOctal(0, 7));
  put(116, TarOctal(0, 7));
  put(124, TarOctal(size, 11));
  put(136, TarOctal(0, 11));
  put(148, "        ");
  h[156] = type;
  put(257, magic);
  fill(put);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put(148, TarOctal(sum, 6) + std::string("\0 ", 2));
  return h;
}

// The ustar header of a regular file of `size` bytes (the data and the
// archive's end are the caller's), so that a member far larger than the
// test's memory can be announced and then inflated from a few bytes.
inline std::string TarHeader(const std::string& name, uint64_t size) {
  return TarBlock(name, size, '0', std::string("ustar\0" "00", 8), [](auto&) {});
}

// A whole tar archive (uncompressed) of one old-style GNU sparse member that
// expands to `size` bytes, all a hole but its last byte: one stored block
// that a reader inflates to any size.
inline std::string GnuSparseTar(const std::string& name, uint64_t size) {
  std::string h = TarBlock(name, 1, 'S', std::string("ustar  \0", 8), [&](auto& put) {
    put(386, TarOctal(size - 1, 11));  // the one sparse entry: its offset
    put(398, TarOctal(1, 11));         // and its length
    put(483, TarOctal(size, 11));      // the size it expands to
  });
  return h + "x" + std::string(511, '\0') + std::string(1024, '\0');
}

// A gzip-compressed tar archive of about a megabyte whose one member,
// `name`, holds `size` zero bytes (a multiple of 64 KiB).
inline std::string ZeroBomb(const std::string& name, uint64_t size) {
  const std::string zeros(65536, '\0');
  return GzipOfRepeats(TarHeader(name, size), zeros, static_cast<size_t>(size / zeros.size()), std::string(1024, '\0'));
}

}  // namespace tarqo::clitest
