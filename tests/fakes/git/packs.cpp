/*
 * Builds git packs and pkt-lines byte by byte, so that a test can also state sizes and counts that
 * are false. Entries pile up in data_ through Raw, which the methods that add objects and deltas
 * call with a zlib body; Bytes then puts the pack header before them and a SHA-1 of the whole
 * behind. Offsets count from the start of the pack, so a delta's base has to be added before the
 * delta.
 */
#include "fakes/git/packs.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fakes/git/git_servers.h"

namespace tarqo::fakes {

namespace {

std::string Sha1(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

const char* TypeName(PackType type) {
  switch (type) {
    case kPackCommit: return "commit";
    case kPackTree: return "tree";
    case kPackTag: return "tag";
    default: return "blob";
  }
}

}  // namespace

std::string Zlib(std::string_view bytes) {
  uLongf n = compressBound(bytes.size());
  std::string z(n, '\0');
  // n goes in as the room that compressBound asked for and comes out as the length written, hence
  // the resize.
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size(), 1);
  z.resize(n);
  return z;
}

std::string Hex(std::string_view id) {
  std::string h;
  for (unsigned char c : id) h += "0123456789abcdef"[c >> 4], h += "0123456789abcdef"[c & 15];
  return h;
}

std::string TreeEntry(std::string_view mode, std::string_view name, std::string_view id) {
  std::string e(mode);
  e += ' ';
  e += name;
  e += '\0';
  e += id;
  return e;
}

// Sizes are written seven bits a byte, lowest first, the high bit set while more follow: 300 gives
// ac 02, and 0 still gives one byte 00.
std::string DeltaData(uint64_t baseSize, uint64_t resultSize, std::string_view instructions) {
  std::string out;
  for (uint64_t v : {baseSize, resultSize}) {
    do {
      unsigned char c = v & 0x7f;
      v >>= 7;
      out += static_cast<char>(v ? c | 0x80 : c);
    } while (v);
  }
  out += instructions;
  return out;
}

uint64_t PackWriter::Raw(int type, uint64_t size, std::string_view body, uint64_t baseDistance) {
  const uint64_t at = Offset();
  // The first byte holds the type and the low four bits of the size: a blob (3) of 300 gives bc
  // 12. The size is not checked against body.
  unsigned char c = static_cast<unsigned char>(type << 4 | (size & 15));
  size >>= 4;
  while (size) {
    data_ += static_cast<char>(c | 0x80);
    c = size & 0x7f;
    size >>= 7;
  }
  data_ += static_cast<char>(c);
  // A distance of 200 gives 80 48.
  if (type == kPackOfsDelta) {
    // Seven bits a byte, most significant first, each continued byte one less.
    std::string ofs(1, static_cast<char>(baseDistance & 0x7f));
    while (baseDistance >>= 7) ofs.insert(ofs.begin(), static_cast<char>(0x80 | (--baseDistance & 0x7f)));
    data_ += ofs;
  }
  data_ += body;
  count_++;
  return at;
}

std::string PackWriter::Add(PackType type, std::string_view bytes) {
  Raw(type, bytes.size(), Zlib(bytes));
  // The id covers the type, the size, a NUL and the plain bytes, not the zlib stream.
  return Sha1(std::string(TypeName(type)) + " " + std::to_string(bytes.size()) + '\0' + std::string(bytes));
}

std::string PackWriter::Commit(const std::string& tree, std::string_view message) {
  return Add(kPackCommit, "tree " + Hex(tree) + "\nauthor t <t@x> 1700000000 +0000\ncommitter t <t@x> 1700000000 +0000\n\n" +
                              std::string(message));
}

uint64_t PackWriter::OfsDelta(uint64_t baseOffset, std::string_view delta) {
  // Offset() is taken before Raw appends, so it is the delta's own offset.
  return Raw(kPackOfsDelta, delta.size(), Zlib(delta), Offset() - baseOffset);
}

std::string PackWriter::Bytes(int64_t count) const {
  std::string pack = "PACK";
  for (uint32_t v : {2u, count < 0 ? count_ : static_cast<uint32_t>(count)}) {
    for (int b = 3; b >= 0; b--) pack += static_cast<char>(v >> (8 * b) & 0xff);
  }
  pack += data_;
  pack += Sha1(pack);
  return pack;
}

void PackWriter::Write(const std::string& repo, const std::string& ref, const std::string& commit) const {
  std::string dir = TempDir("tarqo-pack-");
  std::string file = dir + "/p.pack";
  std::ofstream(file, std::ios::binary) << Bytes();
  Sh("git --git-dir=" + repo + " index-pack --stdin < " + file + " > /dev/null");
  Sh("git --git-dir=" + repo + " update-ref " + ref + " " + commit);
  std::filesystem::remove_all(dir);
}

std::string PktLine(std::string_view payload) {
  char len[5];
  // The length counts its own four digits: "NAK\n" becomes "0008NAK\n".
  std::snprintf(len, sizeof len, "%04zx", payload.size() + 4);
  return std::string(len) + std::string(payload);
}

std::string UploadPackAnswer(std::string_view pack, bool sideband) {
  std::string out = PktLine("NAK\n");
  if (!sideband) return out + std::string(pack);
  // With the band byte and the four length digits, a full line is 65520 bytes, the most a pkt-line
  // may have.
  for (size_t at = 0; at < pack.size(); at += 65515) out += PktLine("\x01" + std::string(pack.substr(at, 65515)));
  return out + "0000";
}

}  // namespace tarqo::fakes
