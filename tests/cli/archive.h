// Archives for tests: gzip-compressed tar archives built and listed in
// memory, and whole files read back.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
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

}  // namespace tarqo::clitest
