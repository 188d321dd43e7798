// Reads arbitrary bytes as JSON; whatever reads must write back as text that
// reads again, and streaming must agree with reading from memory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json/decode.h"
#include "json/value.h"

namespace {

class Pieces : public tarqo::json::ByteSource {
 public:
  Pieces(std::string_view data, size_t step) : data_(data), step_(step) {}
  tarqo::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, data_.size() - pos_});
    if (k) std::memcpy(buf, data_.data() + pos_, k);  // an empty input has no data pointer
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  size_t step_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  tarqo::json::Decoder mem(in);
  Pieces src(in, 1 + size % 7);
  tarqo::json::Decoder stream(&src, 16);
  for (int i = 0; i < 4; i++) {
    auto a = mem.Decode();
    auto b = stream.Decode();
    if (a.ok() != b.ok()) std::abort();
    if (!a.ok()) {
      if (a.error().Message() != b.error().Message() &&
          a.error().Message().find("offset") == std::string::npos) {
        std::abort();
      }
      break;
    }
    std::string text = a->MarshalJSON();
    if (text != b->MarshalJSON()) std::abort();
    // Written text reads again; after one round the text is stable (invalid
    // UTF-8 has become U+FFFD by then).
    auto again = tarqo::json::DecodeText(text);
    if (!again.ok()) std::abort();
    std::string text2 = again->MarshalJSON();
    auto third = tarqo::json::DecodeText(text2);
    if (!third.ok() || third->MarshalJSON() != text2) std::abort();
    (void)a->String();
    (void)a->Clone(true).MarshalJSON();
  }
  (void)tarqo::json::ValidateJson(in);
  return 0;
}
