// Client-side types of the distributed key-value store: the Client and
// Waiter interfaces that components program against, the stored Value, and
// the options that adjust the requests a client builds. No client is part of
// this program; the process-wide client stays unset unless a service sets it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/record_decl.h"
#include "storage/namespace2/fs/pathmap/pathmap.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace tarqo::dstore {

using fs::Path;

// One stored value. A version of 0 marks a key that no longer exists.
struct Value {
  uint64_t Version = 0;
  std::map<std::string, std::string> Meta;
  std::string BlobValue;  // bytes; JSON: standard base64
  std::vector<int64_t> VectorValue;
  std::optional<Time> Timestamp;  // the time of the last change
};
TARQO_JSON_DECLARE_FIELDS(Value);

struct KeyValuePair {
  Path Key;
  dstore::Value Value;
};
using KeyValuePairs = std::vector<KeyValuePair>;

// The pairs by key; of two pairs with one key the later one stays.
pathmap::PathMap<Value> AsMap(const KeyValuePairs& pairs);

// What options may set on the request of each method family.
struct DeleteParams {
  std::string ScheduledTask;
};
struct IncrementParams {
  std::string ScheduledTask;
};
struct PutParams {
  std::string ScheduledTask;
};
struct GetParams {};
struct GetManyParams {};

using DeleteOption = std::function<void(DeleteParams&)>;
using IncrementOption = std::function<void(IncrementParams&)>;
using PutOption = std::function<void(PutParams&)>;
using GetOption = std::function<void(GetParams&)>;
using GetManyOption = std::function<void(GetManyParams&)>;

// Ties an immediate increment or deletion to the scheduled task it settles:
// the task id up to its first "@" (the whole id when it has none).
IncrementOption IncrementScheduled(const std::string& taskId);
DeleteOption DeleteScheduled(const std::string& taskId);

// The watched keys of one bucket.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Watches key; the flags are the store's (recursive, include value, include meta).
  virtual void Add(const Path& key, bool recursive, bool includeValue, bool includeMeta) = 0;
  // The current entries of the watched keys, without waiting.
  virtual Result<KeyValuePairs> GetChanges(const Context& ctx) = 0;
  // Stops watching the keys that Add watched with these flags.
  virtual void Remove(const Path& key, bool recursive, bool includeValue) = 0;
  // Waits for watched entries to change and returns them.
  virtual Result<KeyValuePairs> Wait(const Context& ctx) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Error CancelScheduledTask(const Context& ctx, const std::string& bucket, const std::string& taskId) = 0;
  virtual Result<KeyValuePairs> Delete(const Context& ctx, const std::string& bucket, const Path& key,
                                       bool recursive, const std::vector<DeleteOption>& opts = {}) = 0;
  virtual Result<std::optional<Value>> Get(const Context& ctx, const std::string& bucket, const Path& key,
                                           bool includeValue, bool includeMeta,
                                           const std::vector<GetOption>& opts = {}) = 0;
  virtual Result<KeyValuePairs> GetMany(const Context& ctx, const std::string& bucket, const Path& key,
                                        bool includeValue, bool includeMeta,
                                        const std::vector<GetManyOption>& opts = {}) = 0;
  virtual Result<uint64_t> Increment(const Context& ctx, const std::string& bucket, const Path& key,
                                     const std::vector<int64_t>& increments,
                                     const std::vector<IncrementOption>& opts = {}) = 0;
  virtual Result<uint64_t> PutBlob(const Context& ctx, const std::string& bucket, const Path& key,
                                   const std::string& bytes, const std::map<std::string, std::string>& meta,
                                   const std::vector<PutOption>& opts = {}) = 0;
  virtual Result<uint64_t> PutVector(const Context& ctx, const std::string& bucket, const Path& key,
                                     const std::vector<int64_t>& vector,
                                     const std::map<std::string, std::string>& meta,
                                     const std::vector<PutOption>& opts = {}) = 0;
  // The Schedule methods return the id of the task that runs at `at`.
  virtual Result<std::string> ScheduleDelete(const Context& ctx, Time at, const std::string& bucket,
                                             const Path& key, bool recursive, bool persist,
                                             const std::vector<DeleteOption>& opts = {}) = 0;
  virtual Result<std::string> ScheduleIncrement(const Context& ctx, Time at, const std::string& bucket,
                                                const Path& key, const std::vector<int64_t>& increments,
                                                bool persist, const std::vector<IncrementOption>& opts = {}) = 0;
  virtual Result<std::string> SchedulePutBlob(const Context& ctx, Time at, const std::string& bucket,
                                              const Path& key, const std::string& bytes,
                                              const std::map<std::string, std::string>& meta, bool persist,
                                              const std::vector<PutOption>& opts = {}) = 0;
  virtual Result<std::string> SchedulePutVector(const Context& ctx, Time at, const std::string& bucket,
                                                const Path& key, const std::vector<int64_t>& vector,
                                                const std::map<std::string, std::string>& meta, bool persist,
                                                const std::vector<PutOption>& opts = {}) = 0;
  // A waiter over the keys of bucket.
  virtual std::shared_ptr<Waiter> WaitChanges(const std::string& bucket) = 0;
};

// What the store answers for a task it does not know: the RPC status
// NotFound (5) with "task not found".
const Error& ErrTaskNotFound();

// The path "web".
const Path& WebPath();

// The process-wide client; null unless a service configured one.
std::shared_ptr<Client> GlobalClient();
void SetGlobalClient(std::shared_ptr<Client> client);

}  // namespace tarqo::dstore
