#include "gitlib/pack_guard.h"

#include <zlib.h>

#include <algorithm>
#include <string>

#include "utils/sprintf.h"

namespace gitlib {

using ::tarqo::Error;
using ::tarqo::Errorf;

namespace {

constexpr size_t kScratchBytes = 64 << 10;
// A delta begins with two sizes of at most ten bytes each: its base's and its result's.
constexpr size_t kDeltaHeadBytes = 20;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error Unreadable(const char* what) { return Errorf("invalid git repository, unreadable pack: %s", what); }

const char* TypeName(int type) {
  switch (type) {
    case 1: return "commit";
    case 2: return "tree";
    case 3: return "blob";
    case 4: return "tag";
    default: return "delta";
  }
}

// Reads a delta's size (seven bits a byte, least significant first) from
// the front of head; false while head may not hold all of it yet.
bool DeltaSize(std::string_view& head, uint64_t* out, bool* bad) {
  uint64_t size = 0;
  for (size_t i = 0; i < head.size(); i++) {
    if (i == 10) {
      *bad = true;
      return false;
    }
    const auto c = static_cast<unsigned char>(head[i]);
    size |= static_cast<uint64_t>(c & 0x7f) << (7 * i);
    if (!(c & 0x80)) {
      head.remove_prefix(i + 1);
      *out = size;
      return true;
    }
  }
  return false;
}

}  // namespace

struct PackGuard::State {
  State(Limits l, int64_t& u) : limits(l), used(u) {}
  ~State() {
    if (zInit) inflateEnd(&z);
  }

  Limits limits;
  int64_t& used;
  Error err;
  uint64_t received = 0;  // bytes of this answer

  // How the answer carries the pack: pkt-lines before it, then the pack raw
  // or in side band 1 of the pkt-lines that follow (a flush ends it).
  enum class Framing { Lines, Sideband, Raw, Done } framing = Framing::Lines;
  std::string lengthText;
  size_t payloadLeft = 0;
  bool inPayload = false;
  bool bandKnown = false;
  bool payloadIsPack = false;

  // The pack itself.
  enum class Stage { Header, ObjectHeader, DeltaOffset, DeltaBase, Data, Trailer } stage = Stage::Header;
  std::string head;
  uint32_t objectsLeft = 0;
  uint64_t offset = 0;  // of the next byte, in the pack
  uint64_t objectOffset = 0;
  int type = 0;
  uint64_t size = 0;
  int shift = 0;
  uint64_t deltaOffset = 0;
  size_t headerBytes = 0;
  z_stream z{};
  bool zInit = false;
  uint64_t inflated = 0;
  std::string deltaHead;
  bool deltaCounted = false;
  std::unique_ptr<char[]> scratch;

  Error Charge(uint64_t n) {
    const int64_t room = limits.maxInflated - used;
    if (room < 0 || n > static_cast<uint64_t>(room)) {
      return Errorf("invalid git repository, the pack inflates past the maximum inflated size (%d bytes)",
                    limits.maxInflated);
    }
    used += static_cast<int64_t>(n);
    return {};
  }

  Error TooLarge(const char* what, uint64_t n) const {
    return Errorf("invalid git repository, a %s of %d bytes exceeds the maximum object size (%d bytes)", what, n,
                  limits.maxObject);
  }

  Error Feed(std::string_view data) {
    // The answer's own bytes count too: a zlib stream of empty blocks
    // inflates to nothing however long it runs, and libgit2 stores it all.
    // What fits is read first, so the verdict is the same however the
    // answer arrives.
    const uint64_t cap = static_cast<uint64_t>(std::max<int64_t>(limits.maxInflated, 0));
    const bool over = data.size() > cap - std::min(received, cap);
    if (over) data = data.substr(0, cap - std::min(received, cap));
    received += data.size();
    if (Error e = Take(data); e || !over) return e;
    if (!err) err = AnswerTooLarge(limits.maxInflated);
    return err;
  }

  Error Take(std::string_view data) {
    while (!data.empty() && !err) {
      switch (framing) {
        case Framing::Done:
          return {};
        case Framing::Raw:
          err = Pack(data);
          data = {};
          break;
        case Framing::Lines:
        case Framing::Sideband:
          err = Line(data);
          break;
      }
    }
    return err;
  }

  // Takes what it can of the current pkt-line from the front of data.
  Error Line(std::string_view& data) {
    if (!inPayload) {
      const size_t take = std::min(4 - lengthText.size(), data.size());
      lengthText.append(data.substr(0, take));
      data.remove_prefix(take);
      if (lengthText.size() < 4) return {};
      if (framing == Framing::Lines && lengthText == "PACK") {
        // The pack without side band, right after the negotiation's lines.
        framing = Framing::Raw;
        lengthText.clear();
        return Pack("PACK");
      }
      size_t n = 0;
      for (char c : lengthText) {
        int d = HexDigit(c);
        if (d < 0) return Unreadable("a pkt-line length is not hexadecimal");
        n = n * 16 + static_cast<size_t>(d);
      }
      lengthText.clear();
      if (n == 0) {
        if (framing == Framing::Sideband) framing = Framing::Done;  // libgit2 reads no further
        return {};
      }
      if (n <= 4) return Unreadable("a pkt-line is too short");
      payloadLeft = n - 4;
      inPayload = true;
      bandKnown = false;
      return {};
    }
    if (!bandKnown) {
      bandKnown = true;
      const char band = data[0];
      data.remove_prefix(1);
      payloadLeft--;
      payloadIsPack = band == 1;
      if (payloadIsPack) framing = Framing::Sideband;
    }
    const size_t take = std::min(payloadLeft, data.size());
    std::string_view part = data.substr(0, take);
    data.remove_prefix(take);
    payloadLeft -= take;
    if (payloadLeft == 0) inPayload = false;
    return payloadIsPack ? Pack(part) : Error();
  }

  // Reads a whole part of the pack header by header into `head`; true once it holds n bytes.
  bool Gather(std::string_view& data, size_t n) {
    const size_t take = std::min(n - head.size(), data.size());
    head.append(data.substr(0, take));
    data.remove_prefix(take);
    offset += take;
    return head.size() == n;
  }

  Error Pack(std::string_view data) {
    while (!data.empty()) {
      switch (stage) {
        case Stage::Header: {
          if (!Gather(data, 12)) return {};
          auto u32 = [&](size_t at) {
            uint32_t v = 0;
            for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<unsigned char>(head[at + i]);
            return v;
          };
          if (head.compare(0, 4, "PACK") != 0) return Unreadable("no pack signature");
          if (u32(4) != 2 && u32(4) != 3) return Unreadable("an unknown pack version");
          objectsLeft = u32(8);
          head.clear();
          // libgit2 sets an index entry aside for every object the header announces.
          if (Error e = Charge(uint64_t{objectsLeft} * kPackEntryBytes)) return e;
          stage = objectsLeft ? Stage::ObjectHeader : Stage::Trailer;
          objectOffset = offset;
          headerBytes = 0;
          break;
        }
        case Stage::ObjectHeader: {
          const auto c = static_cast<unsigned char>(data[0]);
          data.remove_prefix(1);
          offset++;
          if (headerBytes++ == 0) {
            type = c >> 4 & 7;
            size = c & 15;
            shift = 4;
          } else {
            if (shift > 57) return Unreadable("an object size beyond 64 bits");
            size |= static_cast<uint64_t>(c & 0x7f) << shift;
            shift += 7;
          }
          if (c & 0x80) break;
          if (Error e = ObjectStart()) return e;
          break;
        }
        case Stage::DeltaOffset: {
          const auto c = static_cast<unsigned char>(data[0]);
          data.remove_prefix(1);
          offset++;
          if (headerBytes++ > 0) {
            if (deltaOffset > (UINT64_MAX >> 7) - 1) return Unreadable("a delta base offset beyond 64 bits");
            deltaOffset = (deltaOffset + 1) << 7;
          }
          deltaOffset |= c & 0x7f;
          if (c & 0x80) break;
          // The base lies before the delta, after the pack's header.
          if (deltaOffset == 0 || deltaOffset > objectOffset - 12) return Unreadable("a delta base outside the pack");
          StartData();
          break;
        }
        case Stage::DeltaBase:
          if (!Gather(data, 20)) return {};
          head.clear();
          StartData();
          break;
        case Stage::Data:
          if (Error e = Inflate(data)) return e;
          break;
        case Stage::Trailer:
          // The checksum, and whatever follows, which libgit2 does not index.
          return {};
      }
    }
    return {};
  }

  Error ObjectStart() {
    switch (type) {
      case 1: case 2: case 3: case 4:
        if ((type == 1 || type == 4) && size > static_cast<uint64_t>(limits.maxObject)) {
          return TooLarge(TypeName(type), size);
        }
        if (Error e = Charge(size)) return e;
        StartData();
        return {};
      case 6:
        if (Error e = Charge(size)) return e;
        stage = Stage::DeltaOffset;
        deltaOffset = 0;
        headerBytes = 0;
        return {};
      case 7:
        if (Error e = Charge(size)) return e;
        stage = Stage::DeltaBase;
        return {};
      default:
        return Unreadable("an unknown object type");
    }
  }

  void StartData() {
    stage = Stage::Data;
    inflated = 0;
    deltaHead.clear();
    deltaCounted = false;
    if (!zInit) {
      zInit = inflateInit(&z) == Z_OK;
      scratch = std::make_unique<char[]>(kScratchBytes);
    } else {
      inflateReset(&z);
    }
  }

  bool Delta() const { return type == 6 || type == 7; }

  Error Inflate(std::string_view& data) {
    if (!zInit) return Error::New("cannot count the pack: out of memory");
    const size_t chunk = std::min<size_t>(data.size(), UINT32_MAX);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(chunk);
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(scratch.get());
      z.avail_out = kScratchBytes;
      const int rc = inflate(&z, Z_NO_FLUSH);
      const size_t produced = kScratchBytes - z.avail_out;
      if (Delta() && !deltaCounted && produced > 0 && inflated < size) {
        // The sizes are read from the declared bytes only, however the stream arrives.
        const uint64_t declared = std::min<uint64_t>(produced, size - inflated);
        deltaHead.append(scratch.get(), std::min<size_t>(declared, kDeltaHeadBytes - deltaHead.size()));
        if (Error e = CountDelta()) return e;
      }
      inflated += produced;
      if (inflated > size) {
        return Errorf("invalid git repository, a pack object inflates past its declared size (%d bytes)", size);
      }
      if (rc == Z_STREAM_END) {
        const size_t used = chunk - z.avail_in;
        data.remove_prefix(used);
        offset += used;
        if (inflated != size) return Unreadable("an object shorter than its declared size");
        if (Delta() && !deltaCounted) return Unreadable("a delta without its sizes");
        stage = --objectsLeft ? Stage::ObjectHeader : Stage::Trailer;
        objectOffset = offset;
        headerBytes = 0;
        return {};
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Unreadable("a broken zlib stream");
      if (z.avail_in == 0 && z.avail_out != 0) {
        // All of this input is taken: the stream goes on in the next bytes.
        offset += chunk;
        data.remove_prefix(chunk);
        return {};
      }
      if (rc == Z_BUF_ERROR && z.avail_out != 0) return Unreadable("a broken zlib stream");
    }
  }

  // Once the delta's two sizes are in: its result, which libgit2 builds whole.
  Error CountDelta() {
    std::string_view rest = deltaHead;
    uint64_t base = 0, result = 0;
    bool bad = false;
    if (!DeltaSize(rest, &base, &bad) || !DeltaSize(rest, &result, &bad)) {
      if (bad || deltaHead.size() == kDeltaHeadBytes) return Unreadable("a delta size beyond 64 bits");
      return {};
    }
    deltaCounted = true;
    if (result > static_cast<uint64_t>(limits.maxObject)) return TooLarge("delta result", result);
    return Charge(result);
  }
};

PackGuard::PackGuard(Limits limits, int64_t& used) : s_(std::make_unique<State>(limits, used)) {}

PackGuard::~PackGuard() = default;

Error PackGuard::Feed(std::string_view bytes) { return s_->Feed(bytes); }

Error PackGuard::AnswerTooLarge(int64_t maxInflated) {
  return Errorf("invalid git repository, the answer is larger than the maximum inflated size (%d bytes)", maxInflated);
}

}  // namespace gitlib
