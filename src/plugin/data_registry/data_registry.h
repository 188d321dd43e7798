// The data registry: the current document of one data source, held in memory
// and served to policy agents as JSON, as a full policy bundle, or as a delta
// bundle that brings an agent from the revision it holds to the newest one.
//
// The data source's poll loop hands over each new state (SetSnapshot) or a
// patch (AddPatch); every effective change gets a new revision id, and the
// patches of the last 100 revisions are kept. An agent that already holds
// the newest revision waits for the next change (long polling).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "http/errors.h"
#include "json/patch.h"
#include "json/value.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/signal.h"

namespace tarqo::bundle {
class Bundle;
}

namespace tarqo::data_registry {

// Answers go to an http::ResponseWriter: headers first, then the status,
// then the body.
using http::ResponseWriter;

// How many revisions the history keeps.
inline constexpr size_t kHistory = 100;

class Datasource {
 public:
  // A registry for the data at `path` in the bundles it writes (cleaned:
  // "a/b/" is a/b). A registry at the root ("", "/") takes only objects.
  explicit Datasource(std::string path);
  Datasource(const Datasource&) = delete;
  Datasource& operator=(const Datasource&) = delete;

  // Takes a complete new state (an object whose only relevant member is the
  // one named "" stands for that member's value). The registry keeps the
  // value: callers do not change it afterwards. Returns the revision id, the
  // current one when nothing changed.
  Result<std::string> SetSnapshot(const json::File& value);
  // Applies a patch to the current state; the new revision id.
  Result<std::string> AddPatch(const json::Patch& patch);

  // The document as JSON; nothing before the first snapshot.
  std::pair<int64_t, Error> WriteSnapshotTo(ResponseWriter& w);
  // A full bundle, or with `since` in the history a delta bundle from it to
  // the newest revision (the full bundle when a change since then touches
  // a member no operation path can name); waits while there is nothing newer than `since`
  // (or no snapshot yet) until a change, the end of ctx (its error), or Stop
  // (0 bytes, no error).
  std::pair<int64_t, Error> WriteBundleTo(const Context& ctx, const std::string& since, ResponseWriter& w);

  // Wakes every waiting request; afterwards every operation does nothing.
  void Stop();

  const std::string& Path() const { return path_; }

 private:
  struct Entry {
    std::string id;
    json::Patch patch;
    // Every operation has a path agents read as meant (no empty member name).
    bool addressable = true;
  };

  Result<std::string> addPatch(const json::Patch& patch);
  void releaseWaiters();
  // Index of the history entry with the id, or -1.
  int64_t find(const std::string& id) const;
  bundle::Bundle newBundle() const;
  std::pair<int64_t, Error> sendBundle(bundle::Bundle& b, std::string_view fileName, ResponseWriter& w);
  std::pair<int64_t, Error> writeSnapshot(ResponseWriter& w);
  std::pair<int64_t, Error> writeDelta(size_t from, ResponseWriter& w);
  // Waits for the next change without holding the lock, and returns with
  // the read lock held again; or, when ctx ends or the registry stops, the
  // answer of the request (0 bytes, with ctx's error or none).
  std::optional<std::pair<int64_t, Error>> wait(const Context& ctx, std::shared_lock<std::shared_mutex>& held);

  mutable std::shared_mutex lock_;
  json::Json snapshot_;
  std::string revision_;
  std::deque<Entry> patches_;
  const std::string path_;
  const bool atRoot_;
  Signal waiter_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tarqo::data_registry
