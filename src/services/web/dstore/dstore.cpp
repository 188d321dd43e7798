#include "services/web/dstore/dstore.h"

#include <mutex>

#include "json/record.h"
#include "nethttp/curl_transport.h"
#include "utils/sprintf.h"

namespace tarqo::dstore {

namespace {

// Standard base64 (RFC 4648); decoding accepts the padded form only.
Result<std::string> Base64Decode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return Error::New("illegal base64 data: length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int pad = 0;
    uint32_t acc = 0;
    for (size_t j = 0; j < 4; j++) {
      char c = text[i + j];
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        pad++;
        acc <<= 6;
        continue;
      }
      int d = digit(c);
      if (d < 0 || pad > 0) return Errorf("illegal base64 data at input byte %d", int64_t(i + j));
      acc = (acc << 6) | uint32_t(d);
    }
    out.push_back(char(acc >> 16));
    if (pad < 2) out.push_back(char(acc >> 8 & 0xff));
    if (pad < 1) out.push_back(char(acc & 0xff));
  }
  return out;
}

struct BytesCodec {
  static bool IsEmpty(const std::string& b) { return b.empty(); }
  static Result<json::Json> ToJson(const std::string& b) { return json::String(nethttp::Base64Encode(b)); }
  static Error FromJson(const json::Json& v, std::string& b) {
    if (v.IsNull()) {
      b.clear();
      return {};
    }
    if (!v.IsString()) return Error::New("blob_value: not a base64 text");
    auto decoded = Base64Decode(v.Text());
    if (!decoded.ok()) return decoded.error();
    b = std::move(*decoded);
    return {};
  }
};

struct ClientHolder {
  std::mutex mu;
  std::shared_ptr<Client> client;
};

ClientHolder& Holder() {
  static auto* h = new ClientHolder();
  return *h;
}

std::string BeforeAt(const std::string& id) { return id.substr(0, id.find('@')); }

}  // namespace

using json::OmitEmpty;

TARQO_JSON_DEFINE_FIELDS(Value,
                         {"version", &T::Version, OmitEmpty},
                         {"meta", &T::Meta, OmitEmpty},
                         {"blob_value", &T::BlobValue, OmitEmpty, BytesCodec{}},
                         {"vector_value", &T::VectorValue, OmitEmpty},
                         {"timestamp", &T::Timestamp, OmitEmpty});

pathmap::PathMap<Value> AsMap(const KeyValuePairs& pairs) {
  pathmap::PathMap<Value> m;
  for (const auto& p : pairs) m.Insert(p.Key, p.Value);
  return m;
}

IncrementOption IncrementScheduled(const std::string& taskId) {
  return [id = BeforeAt(taskId)](IncrementParams& p) { p.ScheduledTask = id; };
}

DeleteOption DeleteScheduled(const std::string& taskId) {
  return [id = BeforeAt(taskId)](DeleteParams& p) { p.ScheduledTask = id; };
}

std::shared_ptr<Client> GlobalClient() {
  auto& h = Holder();
  std::lock_guard lock(h.mu);
  return h.client;
}

void SetGlobalClient(std::shared_ptr<Client> client) {
  auto& h = Holder();
  std::lock_guard lock(h.mu);
  h.client = std::move(client);
}

}  // namespace tarqo::dstore
