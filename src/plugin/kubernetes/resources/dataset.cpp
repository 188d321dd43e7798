/*
 * Keeps an in-memory document of cluster objects and hands out deep copies of it. Watchers put
 * events on one shared queue; a single handler thread, started by the first Poll, takes them off
 * and changes the document under mu_. Poll lets go of mu_ while it sweeps, queues a marker behind
 * the sweep's events and waits for the handler to reach it, then takes mu_ again to read errors
 * and copy. A failed event's error stays in syncError_ until a poll returns it.
 */
#include "plugin/kubernetes/resources/dataset.h"

#include <optional>
#include <vector>

#include "json/deep.h"
#include "log/log.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"

namespace tarqo::resources {

namespace {

// Releases a held mutex for a stretch and takes it again on every way out.
class Unlocked {
 public:
  explicit Unlocked(std::mutex& m) : m_(m) { m_.unlock(); }
  // Locking a std::mutex twice from one thread is undefined, so the mutex is taken here only when
  // Lock has not already done so.
  ~Unlocked() {
    if (!held_) m_.lock();
  }
  void Lock() {
    m_.lock();
    held_ = true;
  }
  void Unlock() {
    m_.unlock();
    held_ = false;
  }

 private:
  std::mutex& m_;
  bool held_ = false;
};

struct ObjectMeta {
  std::string name, ns;
};

Result<ObjectMeta> metaOf(const json::Json& object) {
  json::Object o = object.AsObject();
  if (!o) {
    return Errorf("cannot get object accessor (object type %T): %w", json::ToFmtArg(object),
                  Error::New("object does not implement the Object interfaces"));
  }
  json::Object m = o.Value("metadata").AsObject();
  // An object without metadata gives an empty name instead of an error, and objectPath then leaves
  // it out.
  if (!m) return ObjectMeta{};
  return ObjectMeta{std::string(m.Value("name").Text()), std::string(m.Value("namespace").Text())};
}

// Where an object sits in the document, for adding and deleting alike:
// [resource, namespace, name] for a namespaced resource, an empty namespace
// kept as the key "" (a cluster-scoped resource that discovery marked
// namespaced sends such objects); [resource, name] for a cluster-scoped
// one. None for an object without a name: it is neither stored nor
// deleted, so that no object ever replaces or removes its siblings.
std::optional<std::vector<std::string>> objectPath(const ResourceInfo& t, const ObjectMeta& meta) {
  if (meta.name.empty()) return std::nullopt;
  if (t.Namespaced) return std::vector<std::string>{t.resource, meta.ns, meta.name};
  // A namespace on a cluster-scoped object is ignored: a node x carrying namespace default gives
  // [nodes, x].
  return std::vector<std::string>{t.resource, meta.name};
}

}  // namespace

Result<std::unique_ptr<dataset>> dataset::newDataset(std::shared_ptr<FieldSelectors> selectors, masks m,
                                                     namespaceFilters filters,
                                                     std::shared_ptr<StatusReporter> statusReporter,
                                                     std::unique_ptr<plugin::RegoFiltering> regoFiltering) {
  std::unique_ptr<dataset> d(new dataset());
  // Set before the first early return: the destructor closes and drains queue_ even when the
  // watchers could not be made.
  d->queue_ = std::make_shared<Queue>(100);
  auto w = Watchers::NewWatchers(std::move(selectors), d->queue_, std::move(statusReporter), true);
  if (!w.ok()) return w.error();
  d->watchers_ = std::move(*w);
  d->masks_ = std::move(m);
  d->namespaceFilters_ = std::move(filters);
  d->regoFiltering_ = std::move(regoFiltering);
  return d;
}

dataset::~dataset() {
  Stop();
  // The handler uses mu_ and dataset_, so it has to end before the members are destroyed.
  if (handler_.joinable()) handler_.join();
  // Queued events hold their watchers, which hold the queue: closing and
  // emptying it lets both go.
  queue_->Close();
  Signal now = Signal::Make();
  now.Close();
  while (queue_->Recv(now)) {
  }
}

void dataset::Stop() {
  // watchers_ is null when newDataset failed halfway. The destructor calls Stop again after an
  // explicit one, so both steps must bear repeating.
  if (watchers_) watchers_->Stop();
  stopChannel_.Close();
}

Result<plugin::PollResult> dataset::Poll(const Context& ctx) {
  log::Log event = log::TimedDebugEvent(ctx, "datasources", "kubernetes", "resources", "poll");
  // Started before the sweep, so that events have a reader while they are queued. The thread
  // outlives this poll and so holds its own context by value.
  std::call_once(eventsOnce_, [&] { handler_ = std::thread([this, c = WrapBackgroundContext(ctx)] { handle(c); }); });
  // The handler needs mu_ to apply events. Were it held through the wait, the handler would block
  // on the first object to store and never reach the marker.
  Unlocked unlocked(mu_);

  if (Error err = watchers_->Sync(ctx, false)) {
    event.Err(err).Send();
    return err;
  }
  Signal processed = Signal::Make();
  // The marker's send ends with the poll's context or the data source's stop.
  Signal giveUp = Signal::Make();
  uint64_t a = ctx.Done().OnClose([giveUp] { giveUp.Close(); });
  uint64_t b = stopChannel_.OnClose([giveUp] { giveUp.Close(); });
  (void)queue_->Send(WatcherEvent{{"SYNCED_ALL", json::Json()}, nullptr, processed}, giveUp);
  // stopChannel_ outlives the poll; callbacks left registered on it would pile up by one per poll.
  ctx.Done().RemoveOnClose(a);
  stopChannel_.RemoveOnClose(b);

  // The index follows the list: 0 for the context, 1 for the stop, 2 for the marker. A Send that
  // gave up needs no check of its own, since one of the first two is then closed.
  int which = WaitAny({ctx.Done(), stopChannel_, processed});
  if (which == 0) return ctx.Err();
  if (which == 1) return plugin::PollResult{};

  unlocked.Lock();
  if (syncError_) {
    // Reported once: the poll that reports an event's failure clears it.
    Error err = syncError_;
    syncError_ = Error();
    event.Err(err).Send();
    return err;
  }
  if (dataset_.Len() == 0) return plugin::PollResult{};
  // Copied under mu_, because the handler goes on changing dataset_ once it is free. Filtering
  // works on the copy without the lock, and the destructor of unlocked takes mu_ back for the
  // caller.
  json::Object copy = json::DeepCopyMap(dataset_);
  unlocked.Unlock();

  json::Json data = copy;
  if (regoFiltering_) {
    auto filtered = regoFiltering_->Apply(ctx, copy);
    if (!filtered.ok()) return filtered.error();
    data = *filtered;
  }
  event.Send();
  plugin::PollResult r;
  r.data.emplace();
  (*r.data)[""] = data;
  return r;
}

// Runs on handler_ until the stop. Events are applied one at a time, so when a marker's Processed
// is closed, the events taken before it are applied and their errors are already in syncError_.
void dataset::handle(const Context& ctx) {
  for (;;) {
    std::optional<WatcherEvent> ev = queue_->Recv(stopChannel_);
    if (!ev) return;
    const std::string& type = ev->Event.type;
    Error err;
    if (type == "ADDED" || type == "MODIFIED") {
      err = addObject(ctx, *ev);
    } else if (type == "DELETED") {
      err = deleteObject(ctx, *ev);
    } else if (type == "RESET") {
      err = deleteResource(ctx, *ev);
    } else if (type == "SYNCED_ALL") {
      ev->Processed.Close();
    }
    if (err) {
      std::lock_guard lock(mu_);
      syncError_ = Append(syncError_, err);
    }
  }
}

Error dataset::addObject(const Context& ctx, const WatcherEvent& ev) {
  auto meta = metaOf(ev.Event.object);
  if (!meta.ok()) return meta.error();
  const ResourceInfo& t = ev.watcher->Target();
  if (!CheckNamespace(namespaceFilters_, meta->ns)) return {};
  const std::optional<std::vector<std::string>> path = objectPath(t, *meta);
  if (!path) return {};
  log::Debug(ctx).Str("name", meta->name).Str("namespace", meta->ns).Str("target", t.Key()).Msg("adding object");
  json::Object content = ev.Event.object.AsObject();
  // Masks run before anything is stored. When they fail on a MODIFIED event, the copy stored
  // earlier stays in place.
  if (Error err = ApplyMasks(masks_, t.group, t.version, t.resource, content)) {
    return Errorf("could not apply masks: %w", err);
  }
  std::lock_guard lock(mu_);
  // Walks all keys but the last and creates missing levels. For [pods, default, web-1] the loop
  // visits pods and default, then web-1 is set, replacing an older copy whole. Object acts as a
  // handle here: a change made through at reaches dataset_.
  json::Object at = dataset_;
  for (size_t i = 0; i + 1 < path->size(); i++) {
    json::Object next = at.Value((*path)[i]).AsObject();
    if (!next) {
      next = json::NewObject();
      at.Set((*path)[i], next);
    }
    at = next;
  }
  at.Set(path->back(), content);
  return {};
}

Error dataset::deleteObject(const Context& ctx, const WatcherEvent& ev) {
  auto meta = metaOf(ev.Event.object);
  if (!meta.ok()) return meta.error();
  const ResourceInfo& t = ev.watcher->Target();
  log::Debug(ctx).Str("name", meta->name).Str("namespace", meta->ns).Str("target", t.Key()).Msg("deleting object");
  const std::optional<std::vector<std::string>> path = objectPath(t, *meta);
  if (!path) return {};
  std::vector<references::Element> elems(path->begin(), path->end());
  std::lock_guard lock(mu_);
  // Deleting the last object of a namespace also removes the namespace's key, and the last one of
  // a resource removes the resource's key.
  if (Error err = deleteInMap(elems, Error(), dataset_, true)) {
    return Errorf("could not delete object %v: %w", *path, err);
  }
  return {};
}

// Answers RESET. The path is the resource name alone, so everything below it goes at once, in all
// namespaces.
Error dataset::deleteResource(const Context& ctx, const WatcherEvent& ev) {
  const ResourceInfo& t = ev.watcher->Target();
  log::Debug(ctx).Str("target", t.Key()).Msg("deleting resource");
  std::vector<std::string> path{t.resource};
  std::vector<references::Element> elems{t.resource};
  std::lock_guard lock(mu_);
  if (Error err = deleteInMap(elems, Error(), dataset_, true)) return Errorf("could not delete object %v: %w", path, err);
  return {};
}

}  // namespace tarqo::resources
