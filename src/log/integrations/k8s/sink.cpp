/*
 * Turns messages with alternating keys and values into events of the logging facade. Info and
 * Error pick the event's level and share Write for the rest, while the With functions return
 * changed copies, so a sink already handed out keeps its names and values.
 */
#include "log/integrations/k8s/sink.h"

#include "log/log.h"
#include "utils/utf8.h"

namespace tarqo::k8s {
namespace {

std::string TrimSpace(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

void Write(log::Log l, const std::vector<std::string>& names, const std::vector<json::Json>& base,
           const std::vector<json::Json>& kv, std::string_view msg, log::SourceLoc loc) {
  // Checked first, so a filtered message costs no joining or copying.
  if (!l.Enabled()) return;
  if (!names.empty()) {
    std::string joined;
    // The names "client" and "watch" give the event "client.watch".
    for (const auto& n : names) joined += (joined.empty() ? "" : ".") + n;
    l.Str("event", joined);
  }
  if (!base.empty() || !kv.empty()) {
    // The sink's own values come before those of the call.
    std::vector<json::Json> all = base;
    all.insert(all.end(), kv.begin(), kv.end());
    l.Fields(all);
  }
  l.Msg(TrimSpace(msg), loc);
}

}  // namespace

Sink Sink::New(const Context& ctx) {
  Sink s;
  s.ctx_ = ctx;
  return s;
}

bool Sink::Enabled(int level) const { return log::V(ctx_, level > 0 ? log::kDebug : log::kInfo); }

void Sink::Info(int level, std::string_view msg, const std::vector<json::Json>& kv, log::SourceLoc loc) const {
  Write(level > 0 ? log::Debug(log::Where(ctx_, loc)) : log::Info(log::Where(ctx_, loc)), names_, keysAndValues_,
        kv, msg, loc);
}

void Sink::Error(const ::tarqo::Error& err, std::string_view msg, const std::vector<json::Json>& kv,
                 log::SourceLoc loc) const {
  log::Log l = log::Error(log::Where(ctx_, loc));
  // Attached before Write, which puts the error ahead of the event name in the line.
  if (err) l.Err(err);
  Write(std::move(l), names_, keysAndValues_, kv, msg, loc);
}

Sink Sink::WithValues(const std::vector<json::Json>& kv) const {
  Sink s = *this;
  s.info_ = 1;
  s.keysAndValues_.insert(s.keysAndValues_.end(), kv.begin(), kv.end());
  return s;
}

Sink Sink::WithName(std::string_view name) const {
  Sink s = *this;
  s.info_ = 1;
  s.names_.emplace_back(name);
  return s;
}

Sink Sink::WithCallDepth(int depth) const {
  Sink s = *this;
  s.info_ = 1;
  s.callDepth_ += depth;
  return s;
}

const Sink& ProcessSink() {
  // Never deleted, so loggers that hold a reference can use it until the process ends.
  static const Sink* s = new Sink(Sink::New(Background()));
  return *s;
}

}  // namespace tarqo::k8s
