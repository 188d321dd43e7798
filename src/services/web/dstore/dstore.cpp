/*
 * Implements what the store's client types need besides a client: the JSON form of Value, the map
 * built from pairs, the options for scheduled tasks, and a few process-wide values. The shared
 * state is the global client, held in an atomic shared pointer so it can be set and read from
 * different threads.
 */
#include "services/web/dstore/dstore.h"

#include <atomic>

#include "json/record.h"
#include "nethttp/curl_transport.h"
#include "rpcstatus/status.h"

namespace tarqo::dstore {

namespace {

// Carries raw bytes through JSON as base64 text. Null reads as no bytes, and b is left unchanged
// when the text does not decode.
struct BytesCodec {
  static bool IsEmpty(const std::string& b) { return b.empty(); }
  static Result<json::Json> ToJson(const std::string& b) { return json::String(nethttp::Base64Encode(b)); }
  static Error FromJson(const json::Json& v, std::string& b) {
    if (v.IsNull()) {
      b.clear();
      return {};
    }
    if (!v.IsString()) return Error::New("blob_value: not a base64 text");
    auto decoded = nethttp::Base64Decode(v.Text());
    if (!decoded.ok()) return decoded.error();
    b = std::move(*decoded);
    return {};
  }
};

// Allocated once and not deleted, so it stays usable while other static objects are destroyed at
// exit.
std::atomic<std::shared_ptr<Client>>& Holder() {
  static auto* h = new std::atomic<std::shared_ptr<Client>>();
  return *h;
}

// Without an "@", find returns npos and substr keeps the whole id; "t1@node@2" gives "t1".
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
  // The shortened id is stored in the lambda, so the option may outlive taskId.
  return [id = BeforeAt(taskId)](IncrementParams& p) { p.ScheduledTask = id; };
}

DeleteOption DeleteScheduled(const std::string& taskId) {
  return [id = BeforeAt(taskId)](DeleteParams& p) { p.ScheduledTask = id; };
}

const Error& ErrTaskNotFound() {
  static const auto* err = new Error(rpcstatus::Error(rpcstatus::Code::NotFound, "task not found"));
  return *err;
}

const Path& WebPath() {
  static const auto* path = new Path(fs::NewPath("web"));
  return *path;
}

std::shared_ptr<Client> GlobalClient() { return Holder().load(); }

void SetGlobalClient(std::shared_ptr<Client> client) { Holder().store(std::move(client)); }

}  // namespace tarqo::dstore
