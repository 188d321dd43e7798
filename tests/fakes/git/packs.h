// Packs written by hand, object by object, for peers that send what git
// would not: objects whose headers declare any size, deltas with any result
// size, pack headers that announce any number of objects. And the answers
// of a smart HTTP server that carry them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarqo::fakes {

// The object types of a pack entry.
enum PackType { kPackCommit = 1, kPackTree = 2, kPackBlob = 3, kPackTag = 4, kPackOfsDelta = 6, kPackRefDelta = 7 };

class PackWriter {
 public:
  // Adds a whole object of those bytes; gives its id (20 bytes).
  std::string Add(PackType type, std::string_view bytes);
  // Adds a commit of the tree (an id) with the message; gives its id.
  std::string Commit(const std::string& tree, std::string_view message = "c\n");
  // Adds an entry as given: the header's type and size, for an offset delta
  // the distance back to its base, then body (a zlib stream, or anything).
  // Gives the entry's offset in the pack.
  uint64_t Raw(int type, uint64_t size, std::string_view body, uint64_t baseDistance = 0);
  // An offset delta on the entry at baseOffset, of the data (DeltaData).
  uint64_t OfsDelta(uint64_t baseOffset, std::string_view delta);
  // The offset the next entry gets.
  uint64_t Offset() const { return 12 + data_.size(); }

  // The pack: its header (announcing `count` objects, by default those
  // added), the entries and the checksum.
  std::string Bytes(int64_t count = -1) const;
  // Indexes the pack into a repository (git index-pack) and points ref at
  // the commit (40 hexadecimal digits).
  void Write(const std::string& repo, const std::string& ref, const std::string& commit) const;

 private:
  std::string data_;
  uint32_t count_ = 0;
};

// The zlib stream of the bytes.
std::string Zlib(std::string_view bytes);
// The 40 hexadecimal digits of an id.
std::string Hex(std::string_view id);
// A tree entry: "<mode> <name>\0<id>".
std::string TreeEntry(std::string_view mode, std::string_view name, std::string_view id);
// A delta's data: its base's size and its result's, then its instructions.
std::string DeltaData(uint64_t baseSize, uint64_t resultSize, std::string_view instructions = "");
// One pkt-line.
std::string PktLine(std::string_view payload);
// What upload-pack answers: a NAK, then the pack, in side band 1 (in
// pkt-lines of at most 64 KiB, then a flush) or raw.
std::string UploadPackAnswer(std::string_view pack, bool sideband = true);

}  // namespace tarqo::fakes
