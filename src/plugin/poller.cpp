/*
 * Runs the cycles of one data source on a thread of its own. The loop in run calls consume, which
 * guards cycle against panics, and then reportStatus, so a failed or panicking cycle still ends in
 * a status. Inside a cycle, data goes from the poll to the registry snapshot, then into a resource
 * tree and on to the log. The stop and stopped signals tie the loop to the thread that calls Stop.
 * Init has to come before Start, because the loop reads the registry entry without a lock.
 */
#include "plugin/poller.h"

#include <algorithm>
#include <mutex>

#include "awssdk/awserr.h"
#include "features/table.h"
#include "json/pointer.h"
#include "log/log.h"
#include "plugin/data_registry/data_registry.h"
#include "types/types.h"
#include "utils/ferrors/ferrors.h"
#include "utils/recover/recover.h"
#include "utils/sprintf.h"
#include "utils/time/clock.h"
#include "utils/uuid.h"

namespace tarqo::plugin {

namespace {

// A failure that repeats cycle after cycle is logged once.
bool SameFailure(const Error& err, const Error& previous) {
  if (ferrors::DirectIs(err, previous)) return true;
  if (!previous) return false;
  if (err.Message() == previous.Message()) return true;
  auto a = awssdk::AsError(err);
  auto b = awssdk::AsError(previous);
  // Whole texts may differ where code and message agree: two throttling errors that vary only in
  // their request id count as one failure.
  return a && b && a->code == b->code && a->message == b->message;
}

// The value of "_signatures" when it is a non-empty list of texts.
std::optional<std::vector<std::string>> Signatures(const json::File& v) {
  json::Array list = v.AsArray();
  // Without a usable list the caller keeps "_signatures" as ordinary content.
  if (!list || list.Len() == 0) return std::nullopt;
  std::vector<std::string> out;
  bool texts = true;
  list.ForEach([&](int64_t, const json::File& e) -> bool {
    json::Json s = e.AsJson();
    // The assignment also yields the false that is returned; one element that is not text rejects
    // the whole list.
    if (!s.IsString()) return texts = false;
    out.emplace_back(s.Text());
    return true;
  });
  if (!texts) return std::nullopt;
  return out;
}

}  // namespace

Error Poller::NewPoller(const Context& ctx, const Config& config, Pollable* poll, Log* log,
                        std::shared_ptr<StatusUpdater> status, std::unique_ptr<Poller>* out) {
  if (!status) return Error::New("plugin: the poller needs a status updater");
  std::unique_ptr<Poller> p(new Poller());
  TARQO_ASSIGN_OR_RETURN(p->name_, config.Id());
  TARQO_ASSIGN_OR_RETURN(p->category_, config.Category());
  TARQO_ASSIGN_OR_RETURN(p->enabled_, config.GetBool("enabled"));
  TARQO_ASSIGN_OR_RETURN(Duration every, config.GetDuration("polling_interval"));
  p->interval_ = std::max(every, features::DATASOURCE_POLL_LIMIT().V(ctx));
  // run takes MaxDuration to mean "one cycle, then wait for Stop".
  if (p->interval_ <= Duration()) p->interval_ = MaxDuration;
  p->poll_ = poll;
  p->log_ = log;
  p->status_ = std::move(status);
  Error err = p->metrics_.Register(ctx, p->name_);
  *out = std::move(p);
  return err;
}

// The thread uses this object, and destroying a joinable std::thread would terminate the process.
Poller::~Poller() { Stop(Context()); }

Error Poller::Init(const Context&, std::shared_ptr<data_registry::Datasource> ds) {
  ds_ = std::move(ds);
  return Error();
}

Error Poller::Start(const Context& ctx) {
  Context c = log::WithLogInfo(ctx, log::Fields{{"datasource", json::String(name_)},
                                                {"category", json::String(category_)}});
  if (log::V(c, log::kDebug)) {
    log::Debug(c).Msg(enabled_ ? "Starting polling datasource" : "Disabled datasource");
  }
  if (!enabled_) return Error();
  // Stop joins the thread, so a stopped poller may be started again.
  if (thread_.joinable()) return Error::New("plugin: the datasource is already started");
  log::Debug(c).Msg("Started datasource");
  // A closed signal stays closed, so each start needs fresh ones; with the old ones the new loop
  // would end after its first cycle.
  stop_ = Signal::Make();
  stopped_ = Signal::Make();
  const std::string tenant = GetTenant(c);
  Context loop = WrapBackgroundContext(c);
  if (!tenant.empty()) loop = WithTenant(loop, tenant);
  Signal begun = Signal::Make();
  thread_ = std::thread([this, loop, begun] {
    begun.Close();
    run(loop);
  });
  begun.Wait();
  return Error();
}

void Poller::Stop(const Context&) {
  // Covers a disabled, a never started and an already stopped source. Start and Stop use thread_
  // without a lock, so callers must not run them at the same time.
  if (!thread_.joinable()) return;
  stop_.Close();
  stopped_.Wait();
  thread_.join();
}

void Poller::run(Context loop) {
  Error previous;
  for (;;) {
    // Every cycle has a request id of its own unless the start had one.
    Context cycleCtx = GetRequestId(loop).empty() ? WithRequestId(loop, MustNewUUID().String()) : loop;
    auto [child, cancel] = WithCancel(cycleCtx);
    // The cycle's watcher: Stop cancels the cycle in progress.
    uint64_t watch = stop_.OnClose(cancel);
    auto [sha, err] = consume(child);
    if (err && !SameFailure(err, previous)) log::Error(cycleCtx).Err(err).Msg("consume failed");
    metrics_.LastError->Set(err ? err.Message() : "");
    reportStatus(cycleCtx, sha, err);
    // With MaxDuration the comma expression waits for Stop and then yields true; otherwise the
    // wait lasts one interval, or less when Stop comes first.
    bool stopped = interval_ == MaxDuration ? (stop_.Wait(), true) : stop_.WaitFor(interval_);
    // Unhooked before the next cycle registers its own cancel, or the signal would gather one per
    // cycle.
    stop_.RemoveOnClose(watch);
    cancel();
    // A success clears this too, so the same failure is logged again when it returns after a good
    // cycle.
    previous = err;
    if (stopped) break;
  }
  log::Debug(loop).Msg("Stopped datasource");
  // Closed last: Stop waits for it before it joins.
  stopped_.Close();
}

std::pair<std::string, Error> Poller::consume(const Context& ctx) {
  log::Log event = log::TimedEvent(ctx, "datasources", "consume");
  std::pair<std::string, Error> result;
  RecoverPanic(
      [&](const PanicValue& fault) {
        result.first.clear();
        result.second = ferrors::Append(result.second, Errorf("panic caught: %s", fault.String()));
        log::Error(ctx).Err(result.second).Msg("panic in Poller.consume");
      },
      true, ctx, false, [&] { result = cycle(ctx); });
  event.Msg("polling data");
  return result;
}

std::pair<std::string, Error> Poller::cycle(const Context& ctx) {
  // One time serves the whole cycle: metric, tree nodes and append. It is recorded before the
  // poll, so failed cycles move LastUpdated as well.
  const Time now = time::Now().UTC();
  metrics_.LastUpdated->SetTime(now);

  // Declared first and therefore released last, after the append; a panic unwinds through it and
  // frees the lock too.
  std::unique_lock<std::mutex> held;
  if (auto* locker = dynamic_cast<PollDataLocker*>(poll_)) {
    if (std::mutex* m = locker->Locker()) held = std::unique_lock<std::mutex>(*m);
  }
  // The hour covers the append as well, which gets the same context.
  auto [pollCtx, cancelPoll] = WithTimeout(ctx, Hour);
  struct Release {
    CancelFunc& f;
    ~Release() { f(); }
  } release{cancelPoll};

  auto polled = poll_->Poll(pollCtx);
  if (!polled.ok()) {
    // Asks the context, not the poll's error, so a cycle cancelled by Stop gives no warning.
    if (ferrors::Is(pollCtx.Err(), DeadlineExceeded())) {
      log::Warning(ctx)
          .Str("category", category_)
          .Str("name", name_)
          .Msg("Poll took longer than 1h and was terminated. Please report it to Tarqo");
    }
    return {"", polled.error()};
  }
  PollResult& r = *polled;

  if (ds_ && r.data) {
    std::vector<std::pair<std::string, json::File>> members(r.data->begin(), r.data->end());
    auto id = ds_->SetSnapshot(json::NewObject(std::move(members)));
    // A refused snapshot ends the cycle before anything is appended.
    if (!id.ok()) return {"", id.error()};
  }

  Resource root;
  std::vector<std::string> signatures;
  if (r.data) {
    for (const auto& [key, value] : *r.data) {
      if (key == "_signatures") {
        if (auto list = Signatures(value)) {
          signatures = std::move(*list);
          continue;
        }
      }
      std::vector<std::string> segs = json::PathSegments(key);
      std::string prefix;
      // Stamps each ancestor before the content is set: "a/b" stamps "" and then "a". The empty
      // key skips the loop and puts its content on the root.
      for (size_t k = 0; k < segs.size(); k++) {
        root.SetTimestamp(prefix, now);
        prefix += (k == 0 ? "" : "/") + segs[k];
      }
      (void)root.SetContent(key, now, value);
    }
  } else if (redeliverResource_) {
    // Copied, so the tree stays pending until an append succeeds. Only the tree is kept: commit
    // and attributes come from the present poll, and the signatures are empty.
    root = *redeliverResource_;
  } else {
    return {r.sha, Error()};
  }

  Error err = log_->Append(pollCtx, now, r.commit, root, r.attributes, signatures);
  metrics_.AvgUpdateTime->Add(time::Now().Sub(now).Seconds());
  if (err) {
    // The newest failed tree replaces an older pending one; the two are never merged.
    redeliverResource_ = std::move(root);
    metrics_.Failures->Inc(1);
  } else {
    redeliverResource_.reset();
    metrics_.Updates->Inc(1);
  }
  return {r.sha, err};
}

void Poller::reportStatus(const Context& ctx, const std::string& sha, const Error& err) {
  auto s = std::make_shared<CommonStatus>();
  const std::string text = err ? err.Message() : "";
  const int64_t last = metrics_.LastUpdated->Get();
  s->Code = StatusCode(text, last);
  s->Message = text;
  // Zero stands for a time that was never set, and the current time is used instead.
  s->Timestamp = last != 0 ? Time::Unix(last).UTC() : time::Now().UTC().Truncate(Second);
  s->IdVal = name_;
  s->ShaVal = sha;
  // A status that can't be stored is only logged; the cycle's own result stands.
  if (Error e = status_->Update(ctx, s)) log::Warning(ctx).Err(e).Msg("Status update failure");
}

}  // namespace tarqo::plugin
