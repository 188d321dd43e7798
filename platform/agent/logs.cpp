/*
 * Turns policy decisions into JSON events, buffers them and uploads them to a service as
 * gzip-compressed arrays. Log builds the event, lets the drop and mask rules act on it, encodes
 * it, then prints it, queues it through Push, or both. The background thread, Trigger and Stop
 * call Flush, which takes the whole buffer, splits it into chunks under the upload limit, posts
 * them and puts back what failed. One mutex guards configuration, buffer and counters, a second
 * lets one upload run at a time, and a third guards the prepared rules.
 */
#include "agent/logs.h"

#include <zlib.h>

#include <algorithm>
#include <tuple>

#include "agent/config.h"
#include "agent/logging.h"
#include "agent/sections.h"
#include "nethttp/client.h"
#include "nethttp/io.h"
#include "rego/evaluation/rego.h"
#include "rego/value/value_json.h"
#include "utils/gzip/gzip.h"
#include "utils/rand.h"
#include "utils/sprintf.h"

namespace agent::logs {

using rego::Kind;
using rego::Term;
using rego::Value;
using tarqo::Error;
using tarqo::Result;
using tarqo::Sprintf;
using namespace agent::detail;

namespace {

constexpr int64_t kMaxUploadSizeLimitBytes = int64_t(1) << 32;
// How long a stop without a deadline of its own goes on trying to deliver.
constexpr tarqo::Duration kStopDeadline = 30 * tarqo::Second;

// The members of an event in the order the agent writes them.
constexpr const char* kEventOrder[] = {"labels", "decision_id", "bundles", "path", "query", "input", "result",
                                       "erased", "masked", "error", "requested_by", "timestamp", "metrics", "req_id"};

Term S(std::string s) { return Term(Value::String(std::move(s))); }

// Its Write reports no error, as it only appends to a string. The string is borrowed and must
// outlive the writer.
class StringWriter final : public tarqo::Writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  Error Write(std::string_view data) override {
    out_->append(data);
    return {};
  }

 private:
  std::string* out_;
};

// A gzip-compressed JSON array of events[begin, end).
std::string Compress(const std::vector<std::string>& events, size_t begin, size_t end) {
  std::string out;
  StringWriter sw(&out);
  auto [w, release] = tarqo::gzip::GetWriter(sw);
  (void)w->Write("[");
  for (size_t i = begin; i < end; i++) {
    if (i > begin) (void)w->Write(",");
    (void)w->Write(events[i]);
  }
  (void)w->Write("]");
  (void)release();
  return out;
}

// The largest gzip stream that n bytes can give: zlib's bound plus the gzip
// header and trailer in place of zlib's.
int64_t GzipBound(size_t n) { return int64_t(compressBound(uLong(n))) + 18; }

// One report becomes a plain object and any other count an array, so readers meet both shapes. The
// location is written only when the row is known, that is above 0.
Value ErrorValue(const Error& err) {
  auto reports = rego::ErrorReports(err);
  std::vector<Term> out;
  for (const auto& r : reports) {
    std::vector<std::pair<Term, Term>> items;
    if (!r.code.empty()) items.emplace_back(S("code"), S(r.code));
    items.emplace_back(S("message"), S(r.message));
    if (r.loc.Row() > 0) {
      items.emplace_back(S("location"), Term(Value::Object({{S("file"), S(std::string(r.loc.File()))},
                                                            {S("row"), Term(Value::Int(r.loc.Row()))},
                                                            {S("col"), Term(Value::Int(r.loc.Col()))}})));
    }
    out.emplace_back(Value::Object(std::move(items)));
  }
  if (out.size() == 1) return out[0].value;
  return Value::Array(std::move(out));
}

// The reference of a rule path ("/system/log/mask"): data["system"]["log"]["mask"].
std::vector<std::string> PathSegments(std::string_view path) {
  // Empty segments are skipped, so "/system/log/mask", "system/log/mask" and "system//log/mask"
  // give the same three. An empty path gives none, which ApplyRules takes as no rule.
  std::vector<std::string> segs;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) segs.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return segs;
}

// Each segment goes in as a quoted JSON string, so one with a hyphen or a dot stays a single step:
// {"a-b", "c"} gives data["a-b"]["c"].
std::string RefText(const std::vector<std::string>& segs) {
  std::string q = "data";
  for (const auto& s : segs) {
    q += '[';
    rego::AppendJSONString(&q, s, false);
    q += ']';
  }
  return q;
}

// JSON pointer segments of a mask path ("/input/a~1b" -> {"input", "a/b"}).
bool PointerSegments(std::string_view ptr, std::vector<std::string>* out) {
  if (ptr.empty() || ptr[0] != '/') return false;
  out->clear();
  size_t i = 1;
  while (true) {
    size_t j = ptr.find('/', i);
    std::string_view raw = ptr.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    std::string seg;
    for (size_t k = 0; k < raw.size(); k++) {
      // Both escapes are decoded in one pass, so "~01" gives "~1": the "~0" becomes "~" and the
      // "1" after it is copied plainly. Decoding "~0" over the whole string first would end in "/"
      // instead.
      if (raw[k] == '~' && k + 1 < raw.size() && (raw[k + 1] == '0' || raw[k + 1] == '1')) {
        seg.push_back(raw[k + 1] == '0' ? '~' : '/');
        k++;
      } else {
        seg.push_back(raw[k]);
      }
    }
    out->push_back(std::move(seg));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  // A rule can touch only these two members; a path such as "/labels/id" makes the caller ignore
  // the entry.
  return !out->empty() && ((*out)[0] == "input" || (*out)[0] == "result");
}

// v with the member at segs[i..] removed (objects only); *done when it was there.
Value Remove(const Value& v, const std::vector<std::string>& segs, size_t i, bool* done) {
  // Arrays are not entered, so a path through a list leaves the value as it is and *done stays
  // false.
  if (!v.Is(Kind::Object)) return v;
  Value key = Value::String(segs[i]);
  const Term* child = v.Get(key);
  if (!child) return v;
  std::vector<std::pair<Term, Term>> items;
  for (const auto& [k, c] : v.Items()) {
    if (!k.value.Equal(key)) {
      items.emplace_back(k, c);
    } else if (i + 1 < segs.size()) {
      items.emplace_back(k, Term(Remove(c.value, segs, i + 1, done)));
    } else {
      *done = true;
    }
  }
  return *done ? Value::Object(std::move(items)) : v;
}

// v with the member at segs[i..] set to nv; the object that holds the last
// member must exist.
Value Upsert(const Value& v, const std::vector<std::string>& segs, size_t i, const Value& nv, bool* done) {
  if (!v.Is(Kind::Object)) return v;
  Value key = Value::String(segs[i]);
  const Term* child = v.Get(key);
  if (i + 1 < segs.size()) {
    // Parents are not created: for "/input/a/b" without an "a" the value comes back unchanged and
    // *done stays false.
    if (!child) return v;
    Value inner = Upsert(child->value, segs, i + 1, nv, done);
    if (!*done) return v;
    std::vector<std::pair<Term, Term>> items(v.Items().begin(), v.Items().end());
    for (auto& [k, c] : items)
      if (k.value.Equal(key)) c = Term(inner);
    return Value::Object(std::move(items));
  }
  *done = true;
  std::vector<std::pair<Term, Term>> items(v.Items().begin(), v.Items().end());
  if (child) {
    for (auto& [k, c] : items)
      if (k.value.Equal(key)) c = Term(nv);
  } else {
    items.emplace_back(Term(key), Term(nv));
  }
  return Value::Object(std::move(items));
}

// Applies the mask rule's answer to the event's "input" and "result", and
// lists what was erased and what was replaced after "result".
Value ApplyMask(const Value& event, const Value& mask) {
  if (!mask.Is(Kind::Set) && !mask.Is(Kind::Array)) return event;
  std::vector<const Term*> items;
  // A set has no order of its own, so its sorted elements give the same outcome each time; an
  // array is applied as written. Order matters because later entries see what earlier ones
  // changed.
  if (mask.Is(Kind::Set)) {
    for (const Term* t : mask.SortedElems()) items.push_back(t);
  } else {
    for (const Term& t : mask.Elems()) items.push_back(&t);
  }
  std::optional<Value> input, result;
  if (const Term* t = event.Get(Value::String("input"))) input = t->value;
  if (const Term* t = event.Get(Value::String("result"))) result = t->value;
  std::vector<Term> erased, masked;
  std::vector<std::string> segs;
  for (const Term* t : items) {
    std::string op = "remove", path;
    std::optional<Value> value;
    if (t->value.Is(Kind::String)) {
      path = t->value.Str();
    } else if (t->value.Is(Kind::Object)) {
      const Term* o = t->value.Get(Value::String("op"));
      const Term* p = t->value.Get(Value::String("path"));
      const Term* v = t->value.Get(Value::String("value"));
      if (!o || !o->value.Is(Kind::String) || !p || !p->value.Is(Kind::String)) continue;
      op = o->value.Str();
      path = p->value.Str();
      if (v) value = v->value;
    } else {
      continue;
    }
    if (!PointerSegments(path, &segs) || (op != "remove" && op != "upsert") || (op == "upsert" && !value)) {
      logging::Default().Log(logging::Level::Warn, Sprintf("mask rule entry %s ignored", t->value.String()),
                             {{"plugin", "decision_logs"}});
      continue;
    }
    std::optional<Value>& doc = segs[0] == "input" ? input : result;
    bool done = false;
    // The path names all of input or result. An upsert sets it even when the event has none; a
    // removal counts only when there was something to remove.
    if (segs.size() == 1) {
      done = op == "upsert" || doc.has_value();
      if (op == "upsert") doc = value;
      else doc.reset();
    } else if (doc) {
      doc = op == "remove" ? Remove(*doc, segs, 1, &done) : Upsert(*doc, segs, 1, *value, &done);
    }
    // Only the path is listed, and only when the entry took effect, so readers learn that data was
    // removed or replaced without seeing the old value.
    if (done) (op == "remove" ? erased : masked).push_back(S(path));
  }
  if (erased.empty() && masked.empty()) return event;
  // Rebuilt in the event's member order, the two lists after "result".
  std::vector<std::pair<Term, Term>> out;
  // Members not named in kEventOrder are lost here, so one added to Event must be added to that
  // list too, or masked events will lack it.
  for (const char* name : kEventOrder) {
    std::string_view n(name);
    if (n == "input") {
      if (input) out.emplace_back(S("input"), Term(*input));
    } else if (n == "result") {
      if (result) out.emplace_back(S("result"), Term(*result));
    } else if (n == "erased") {
      if (!erased.empty()) out.emplace_back(S("erased"), Term(Value::Array(std::move(erased))));
    } else if (n == "masked") {
      if (!masked.empty()) out.emplace_back(S("masked"), Term(Value::Array(std::move(masked))));
    } else if (const Term* t = event.Get(Value::String(name))) {
      out.emplace_back(S(name), *t);
    }
  }
  return Value::Object(std::move(out));
}

}  // namespace

// An empty optional means that decisions are not logged, either because the section is missing or
// because it names no destination; a wrong value is an error. The services and plugins lists hold
// the known names that references are checked against.
Result<std::optional<Config>> ParseConfig(const std::optional<Value>& raw, const std::vector<std::string>& services,
                                          const std::vector<std::string>& plugins) {
  if (!raw) return std::optional<Config>();
  const std::string where = "decision_logs";
  if (Error e = WantObject(*raw, where)) return e;
  Config c;
  auto plugin = StringMember(*raw, "plugin", where);
  if (!plugin.ok()) return plugin.error();
  auto service = StringMember(*raw, "service", where);
  if (!service.ok()) return service.error();
  auto console = BoolMember(*raw, "console", where);
  if (!console.ok()) return console.error();
  auto partition = StringMember(*raw, "partition_name", where);
  if (!partition.ok()) return partition.error();
  auto resource = StringMember(*raw, "resource", where);
  if (!resource.ok()) return resource.error();
  c.service = *service;
  c.console = *console;
  c.partitionName = *partition;
  if (!plugin->empty()) {
    if (std::find(plugins.begin(), plugins.end(), *plugin) == plugins.end())
      return Error::New(Sprintf("invalid plugin name %q in decision_logs", *plugin));
    c.plugin = *plugin;
  } else if (c.service.empty() && !services.empty() && !c.console) {
    // With no destination named, the first known service is taken. Choosing console or a plugin
    // turns this off, so console logging alone does not upload.
    c.service = services[0];
  }
  if (!c.service.empty() && std::find(services.begin(), services.end(), c.service) == services.end())
    return Error::New(Sprintf("invalid service name %q in decision_logs", c.service));
  // The partition wins over the resource: "eu" gives "/logs/eu" even if a resource is set. With
  // neither, the default of Config stays.
  if (!c.partitionName.empty()) c.resource = "/logs/" + c.partitionName;
  else if (!resource->empty()) c.resource = *resource;

  for (auto [key, field] : {std::pair{"mask_decision", &c.maskDecision}, std::pair{"drop_decision", &c.dropDecision}}) {
    auto v = StringMember(*raw, key, where);
    if (!v.ok()) return v.error();
    if (!v->empty()) *field = *v;
  }

  if (const Value* rep = Member(*raw, "reporting")) {
    if (Error e = WantObject(*rep, "reporting")) return e;
    ReportingConfig& r = c.reporting;
    auto type = StringMember(*rep, "buffer_type", where);
    if (!type.ok()) return type.error();
    if (!type->empty()) r.bufferType = *type;
    if (r.bufferType != "size" && r.bufferType != "event")
      return Error::New(Sprintf("invalid buffer type %q, expected \"event\" or \"size\"", r.bufferType));
    auto bytes = IntMember(*rep, "buffer_size_limit_bytes", where);
    if (!bytes.ok()) return bytes.error();
    // Stays unset when missing, and Push then applies no byte limit.
    r.bufferSizeLimitBytes = *bytes;
    auto events = IntMember(*rep, "buffer_size_limit_events", where);
    if (!events.ok()) return events.error();
    if (*events) r.bufferSizeLimitEvents = **events;
    auto upload = IntMember(*rep, "upload_size_limit_bytes", where);
    if (!upload.ok()) return upload.error();
    if (*upload) {
      if (**upload <= 0) return Error::New("upload_size_limit_bytes must be positive in decision_logs");
      r.uploadSizeLimitBytes = **upload;
      if (r.uploadSizeLimitBytes > kMaxUploadSizeLimitBytes) {
        logging::Default().Log(logging::Level::Warn,
                               Sprintf("the configured `upload_size_limit_bytes` (%d) has been set to the maximum limit (%d)",
                                       r.uploadSizeLimitBytes, kMaxUploadSizeLimitBytes),
                               {{"plugin", "decision_logs"}});
        r.uploadSizeLimitBytes = kMaxUploadSizeLimitBytes;
      }
    }
    if ((r.bufferSizeLimitBytes && *r.bufferSizeLimitBytes <= 0) || r.bufferSizeLimitEvents <= 0)
      return Error::New("buffer size limits must be positive in decision_logs");
    std::optional<int64_t> min, max;
    if (Error e = ParseDelays(rep, "reporting", " in decision_logs", &min, &max)) return e;
    if (min) {
      // Reading *max here relies on ParseDelays setting max whenever it sets min.
      r.minDelaySeconds = *min;
      r.maxDelaySeconds = *max;
    }
  }
  if (c.service.empty() && !c.plugin && !c.console) return std::optional<Config>();
  return std::optional<Config>(std::move(c));
}

namespace {

// The event's member names, made once: every decision shares them.
enum class EventKey { labels, decision_id, bundles, revision, path, query, input, result, error, requested_by, timestamp,
                      metrics, req_id };

// The enum value is the index into kNames, so both lists must keep the same order: path is fifth
// in each, index 4. The vector is built once and never freed, so the returned references stay
// valid.
const Term& K(EventKey k) {
  static const auto* keys = [] {
    static constexpr const char* kNames[] = {"labels", "decision_id", "bundles", "revision", "path",
                                             "query", "input", "result", "error", "requested_by",
                                             "timestamp", "metrics", "req_id"};
    auto* v = new std::vector<Term>();
    for (const char* n : kNames) v->push_back(S(n));
    return v;
  }();
  return (*keys)[static_cast<size_t>(k)];
}

}  // namespace

// Optional parts are left out when empty instead of being written as null, and a request id of 0
// counts as none. The members are added in the order in which they are to be written.
Value Event(const Info& d, const std::map<std::string, std::string>& labels) {
  std::vector<std::pair<Term, Term>> items;
  items.reserve(12);
  std::vector<std::pair<Term, Term>> l;
  l.reserve(labels.size());
  for (const auto& [k, v] : labels) l.emplace_back(S(k), S(v));
  items.emplace_back(K(EventKey::labels), Term(Value::Object(std::move(l))));
  items.emplace_back(K(EventKey::decision_id), S(d.decisionID));
  if (!d.bundles.empty()) {
    std::vector<std::pair<Term, Term>> b;
    for (const auto& [name, info] : d.bundles)
      b.emplace_back(S(name), Term(Value::Object({{K(EventKey::revision), S(info.revision)}})));
    items.emplace_back(K(EventKey::bundles), Term(Value::Object(std::move(b))));
  }
  items.emplace_back(K(EventKey::path), S(d.path));
  if (!d.query.empty()) items.emplace_back(K(EventKey::query), S(d.query));
  if (d.input) items.emplace_back(K(EventKey::input), Term(*d.input));
  if (d.results) items.emplace_back(K(EventKey::result), Term(*d.results));
  if (d.error) items.emplace_back(K(EventKey::error), Term(ErrorValue(d.error)));
  items.emplace_back(K(EventKey::requested_by), S(d.remoteAddr));
  items.emplace_back(K(EventKey::timestamp), S(d.timestamp.UTC().Format(tarqo::Time::RFC3339Nano)));
  if (!d.metrics.values.empty()) items.emplace_back(K(EventKey::metrics), Term(d.metrics.AsValue()));
  if (d.requestID != 0) items.emplace_back(K(EventKey::req_id), Term(Value::Int(int64_t(d.requestID))));
  return Value::Object(std::move(items));
}

std::string EncodeEvent(const Value& event) {
  // The members in the event's order; objects inside with sorted keys.
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : event.Items()) {
    if (!first) out.push_back(',');
    first = false;
    rego::AppendJSONString(&out, k.value.Str());
    out.push_back(':');
    rego::AppendJSON(&out, v.value);
  }
  out.push_back('}');
  return out;
}

// On return *events holds only the events that fit, in their old order, and the chunk sizes add up
// to its length, so the caller can tell from the chunks it sent which events went out.
std::vector<std::string> EncodeChunks(std::vector<std::string>* events, int64_t limit, size_t* tooLarge,
                                      std::vector<size_t>* chunkSizes) {
  *tooLarge = 0;
  size_t keep = 0;
  for (size_t i = 0; i < events->size(); i++) {
    std::string& e = (*events)[i];
    // The + 2 is for the two brackets around the array. An event is compressed on trial only when
    // the computed bound is over the limit, which spares most small ones that work.
    if (GzipBound(e.size() + 2) <= limit || int64_t(Compress(*events, i, i + 1).size()) <= limit) {
      if (keep != i) (*events)[keep] = std::move(e);
      keep++;
    } else {
      (*tooLarge)++;
    }
  }
  events->resize(keep);
  const std::vector<std::string>& evs = *events;
  std::vector<std::string> chunks;
  // Compressed bytes per input byte, as the last chunk showed, with a margin.
  double ratio = 1.0;
  size_t i = 0;
  while (i < evs.size()) {
    size_t j = i;
    double raw = 2;
    // The first event is taken whatever its size, so each round makes progress. With limit 1000,
    // ratio 1.0 and events of 300 bytes, the estimates are 636 for two, 937 for three and 1238 for
    // four, so three are taken.
    while (j < evs.size() && (j == i || (raw + double(evs[j].size()) + 1) * ratio + 32 <= double(limit))) {
      raw += double(evs[j].size()) + 1;
      j++;
    }
    std::string c = Compress(evs, i, j);
    // The estimate can be too low, so the chunk is halved until it fits, for instance 8, 4, 2, 1
    // events. A single event is known to fit from the first loop.
    while (int64_t(c.size()) > limit && j - i > 1) {
      j = i + (j - i) / 2;
      c = Compress(evs, i, j);
    }
    double rawBytes = 2;
    for (size_t k = i; k < j; k++) rawBytes += double(evs[k].size()) + 1;
    // Three events of 300 bytes are 905 raw bytes; if they compress to 181, the ratio is 0.2 * 1.1
    // = 0.22, and with limit 1000 the next chunk may reach about 4400 raw bytes.
    ratio = std::min(1.0, double(c.size()) / rawBytes * 1.1);
    chunks.push_back(std::move(c));
    if (chunkSizes) chunkSizes->push_back(j - i);
    i = j;
  }
  return chunks;
}

// The prepared rules together with what they were prepared for, so ApplyRules can tell when they
// are out of date. A rule that the policies do not define leaves its query unset. Holding the
// compiler also keeps its address from being reused, which the pointer comparison needs.
struct Plugin::Rules {
  std::shared_ptr<const rego::Compiler> compiler;
  std::string maskPath, dropPath;
  std::optional<rego::PreparedEvalQuery> mask, drop;
};

Plugin::Plugin(Config cfg, Manager* manager, PluginOptions opts)
    : manager_(manager), opts_(std::move(opts)), cfg_(std::move(cfg)) {
  if (!opts_.delay) {
    opts_.delay = [](int64_t minS, int64_t maxS) {
      // For 300 and 600 seconds span is 300000 ms, and the + 1 makes the upper end possible:
      // 300000 to 600000 ms. An equal pair gives the fixed delay without a random draw.
      int64_t span = (maxS - minS) * 1000;
      int64_t ms = minS * 1000 + (span > 0 ? tarqo::RandInt63n(span + 1) : 0);
      return tarqo::Duration(ms * 1000000);
    };
  }
}

// Ends the thread without the delivery attempts that Stop makes. The lock is released before the
// join because Loop needs it to see the flag and finish.
Plugin::~Plugin() {
  std::unique_lock lock(mu_);
  if (!loop_.joinable()) return;
  stopping_ = true;
  wake_.notify_all();
  lock.unlock();
  if (cancelLoop_) cancelLoop_();
  loop_.join();
}

Error Plugin::Start(const tarqo::Context&) {
  std::lock_guard lock(mu_);
  if (cfg_.plugin) return Error::New(Sprintf("decision log plugin %q is not available in this runtime", *cfg_.plugin));
  if (started_) return {};
  started_ = true;
  stopping_ = false;
  loopDone_ = false;
  // The loop gets a context of its own, not the one passed in, because it goes on after Start
  // returns; Stop and the destructor cancel it.
  auto [ctx, cancel] = tarqo::WithCancel(tarqo::Background());
  loopCtx_ = ctx;
  cancelLoop_ = cancel;
  if (!cfg_.service.empty()) loop_ = std::thread([this] { Loop(); });
  logging::Default().Log(logging::Level::Info, "Starting decision logger.", {{"plugin", "decision_logs"}});
  return {};
}

// Holds mu_ except while waiting and uploading. Flush takes the lock itself, and Log has to be
// able to queue decisions during a slow upload.
void Plugin::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    tarqo::Duration d = opts_.delay(cfg_.reporting.minDelaySeconds, cfg_.reporting.maxDelaySeconds);
    wake_.wait_for(lock, d.ToChrono(), [this] { return stopping_; });
    if (stopping_) break;
    lock.unlock();
    // Undelivered events are back in the buffer when Flush fails, so logging the error is enough
    // and the next round tries them again.
    Error err = Flush(loopCtx_);
    if (err) {
      logging::Default().Log(logging::Level::Error, "Log upload failed: " + err.Message(), {{"plugin", "decision_logs"}});
    }
    lock.lock();
  }
  loopDone_ = true;
  wake_.notify_all();
}

Error Plugin::Stop(const tarqo::Context& ctx) {
  if (loop_.joinable()) {
    std::unique_lock lock(mu_);
    stopping_ = true;
    wake_.notify_all();
    // An upload under way may finish (cancelling it could send its events
    // twice), unless the deadline comes first.
    while (!loopDone_ && !ctx.Err()) wake_.wait_for(lock, std::chrono::milliseconds(10));
    // Loop needs mu_ to finish, so joining with it held would block for good. The cancel reaches
    // an upload that is still running after ctx ended.
    lock.unlock();
    if (cancelLoop_) cancelLoop_();
    loop_.join();
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    started_ = false;
  }
  cancelLoop_ = nullptr;
  // Whatever is still buffered is tried until the deadline: a service that
  // is down for a few seconds still gets every decision.
  tarqo::Context until = ctx;
  tarqo::CancelFunc release;
  // A deadline set by the caller is used as it is; the 30 seconds apply only when there is none.
  if (!ctx.Deadline()) std::tie(until, release) = tarqo::WithTimeout(ctx, kStopDeadline);
  Error err;
  for (int attempt = 0;; attempt++) {
    {
      std::lock_guard lock(mu_);
      if (buffer_.empty() || cfg_.service.empty()) break;
    }
    if (until.Err()) break;
    // The first attempt is immediate, later ones wait retryDelay, and the wait ends at once when
    // the time is up.
    if (attempt > 0 && until.Done().WaitFor(opts_.retryDelay)) break;
    err = Flush(until);
    // A redirect refused stays refused, however often it is asked.
    if (!err || tarqo::As<nethttp::RedirectRefused>(err)) break;
  }
  if (release) release();
  std::lock_guard lock(mu_);
  stats_.undelivered = cfg_.service.empty() ? 0 : buffer_.size();
  if (stats_.undelivered == 0) return {};
  if (!err) err = ctx.Err();
  std::string msg = Sprintf("%d decisions were not delivered", stats_.undelivered);
  if (err) msg += ": " + err.Message();
  logging::Default().Log(logging::Level::Error, msg, {{"plugin", "decision_logs"}});
  return Error::Wrap(msg, err);
}

// Buffered events stay, and the next Flush sends them by the new settings. An upload already
// running keeps the service, resource and limit it copied.
void Plugin::Reconfigure(const tarqo::Context&, Config cfg) {
  std::lock_guard lock(mu_);
  cfg_ = std::move(cfg);
  wake_.notify_all();
}

Stats Plugin::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

// True means that the decision is to be dropped. The drop rule runs first and the mask rule
// second, both on the event as built, and only the mask replaces *event.
Result<bool> Plugin::ApplyRules(const tarqo::Context& ctx, Value* event) {
  auto compiler = manager_->GetCompiler();
  if (!compiler) return false;
  std::string maskPath, dropPath;
  {
    std::lock_guard lock(mu_);
    maskPath = cfg_.maskDecision;
    dropPath = cfg_.dropDecision;
  }
  std::unique_lock rl(rulesMu_);
  if (!rules_ || rules_->compiler != compiler || rules_->maskPath != maskPath || rules_->dropPath != dropPath) {
    auto r = std::make_shared<Rules>();
    r->compiler = compiler;
    r->maskPath = maskPath;
    r->dropPath = dropPath;
    for (auto [path, slot] : {std::pair{&maskPath, &r->mask}, std::pair{&dropPath, &r->drop}}) {
      auto segs = PathSegments(*path);
      if (segs.empty() || !compiler->Find(segs)) continue;
      auto pq = rego::PreparedEvalQuery::Prepare(compiler, RefText(segs));
      if (!pq.ok()) return pq.error();
      *slot = std::move(*pq);
    }
    rules_ = std::move(r);
  }
  // Kept alive for this evaluation even if another decision replaces them.
  std::shared_ptr<Rules> rules = rules_;
  // Released before evaluating, so that decisions on several threads do not wait for one another's
  // rules.
  rl.unlock();
  if (!rules->mask && !rules->drop) return false;

  auto store = manager_->Store();
  rego::EvalParams p;
  p.ctx = &ctx;
  p.input = *event;
  p.store = store.get();
  p.runtime = manager_->Info();
  if (rules->drop) {
    auto rs = rules->drop->Eval(p);
    if (!rs.ok()) return Error::Wrap("drop rule failed: " + rs.error().Message(), rs.error());
    if (!rs->empty() && !(*rs)[0].expressions.empty()) {
      const Value& v = (*rs)[0].expressions[0].value;
      if (v.Is(Kind::Boolean) && v.AsBool()) return true;
    }
  }
  if (rules->mask) {
    auto rs = rules->mask->Eval(p);
    if (!rs.ok()) return Error::Wrap("mask rule failed: " + rs.error().Message(), rs.error());
    if (!rs->empty() && !(*rs)[0].expressions.empty()) *event = ApplyMask(*event, (*rs)[0].expressions[0].value);
  }
  return false;
}

Error Plugin::Log(const tarqo::Context& ctx, const Info& decision) {
  Value event = Event(decision, manager_->Labels());
  auto drop = ApplyRules(ctx, &event);
  // A failing rule means that the decision is not logged, so data that a mask would have removed
  // is not written unmasked.
  if (!drop.ok()) {
    logging::Default().Log(logging::Level::Error, "Decision not logged: " + drop.error().Message(),
                           {{"plugin", "decision_logs"}});
    return drop.error();
  }
  {
    std::lock_guard lock(mu_);
    stats_.logged++;
    if (*drop) {
      stats_.droppedByRule++;
      return {};
    }
  }
  std::string encoded = EncodeEvent(event);
  bool console, upload;
  {
    std::lock_guard lock(mu_);
    console = cfg_.console;
    upload = !cfg_.service.empty();
  }
  if (console) logging::Default().Log(logging::Level::Info, "Decision Log", {{"event", encoded}});
  if (upload) Push(std::move(encoded));
  return {};
}

// New events win over old ones: room is made by discarding from the front. bufferBytes_ must stay
// the sum of the sizes in buffer_, so each removal and insertion adjusts both.
void Plugin::Push(std::string event) {
  std::lock_guard lock(mu_);
  const ReportingConfig& r = cfg_.reporting;
  if (r.bufferType == "event") {
    while (!buffer_.empty() && int64_t(buffer_.size()) >= r.bufferSizeLimitEvents) {
      bufferBytes_ -= buffer_.front().size();
      buffer_.pop_front();
      stats_.droppedByLimit++;
    }
  } else if (r.bufferSizeLimitBytes) {
    int64_t limit = *r.bufferSizeLimitBytes;
    if (int64_t(event.size()) > limit) {
      stats_.droppedByLimit++;
      logging::Default().Log(logging::Level::Error,
                             Sprintf("Decision of %d bytes dropped: larger than buffer_size_limit_bytes (%d)",
                                     event.size(), limit),
                             {{"plugin", "decision_logs"}});
      return;
    }
    // With limit 100, events of 40 and 40 waiting and a new one of 30, the sum of 110 is too much;
    // dropping the oldest gives 70 and stops.
    while (!buffer_.empty() && int64_t(bufferBytes_ + event.size()) > limit) {
      bufferBytes_ -= buffer_.front().size();
      buffer_.pop_front();
      stats_.droppedByLimit++;
    }
  }
  bufferBytes_ += event.size();
  buffer_.push_back(std::move(event));
}

Error Plugin::Trigger(const tarqo::Context& ctx) { return Flush(ctx); }

Error Plugin::Flush(const tarqo::Context& ctx) {
  // Taken before mu_ and held to the end, so uploads do not overlap and returned events keep their
  // place. Callers must not hold mu_, as it is taken below.
  std::lock_guard upload(uploadMu_);
  std::vector<std::string> events;
  std::string service, resource;
  int64_t limit;
  {
    std::lock_guard lock(mu_);
    if (buffer_.empty()) return {};
    // The buffer is emptied in one step so that Log can go on queueing while this upload
    // compresses and sends without mu_.
    events.assign(std::make_move_iterator(buffer_.begin()), std::make_move_iterator(buffer_.end()));
    buffer_.clear();
    bufferBytes_ = 0;
    service = cfg_.service;
    resource = cfg_.resource;
    limit = cfg_.reporting.uploadSizeLimitBytes;
  }
  size_t tooLarge = 0;
  std::vector<size_t> sizes;
  std::vector<std::string> chunks = EncodeChunks(&events, limit, &tooLarge, &sizes);
  if (tooLarge) {
    logging::Default().Log(logging::Level::Error,
                           Sprintf("%d decisions dropped: each alone exceeds upload_size_limit_bytes (%d)", tooLarge, limit),
                           {{"plugin", "decision_logs"}});
  }
  std::vector<std::string>& kept = events;
  Error err;
  size_t sent = 0;
  const rest::Client* client = manager_->Client(service);
  if (!client) err = Error::New(Sprintf("service %q not found", service));
  // The first failure ends the loop, so what was sent is a prefix of kept and a single count
  // describes it.
  for (size_t c = 0; c < chunks.size() && !err; c++) {
    auto resp = client->WithHeader("Content-Type", "application/json")
                    .WithHeader("Content-Encoding", "gzip")
                    .WithBytes(std::move(chunks[c]))
                    .Do(ctx, "POST", resource);
    if (!resp.ok()) {
      err = resp.error();
      break;
    }
    int status = (*resp)->statusCode;
    std::string text = (*resp)->status;
    (void)nethttp::Drain(*(*resp)->body);
    (void)(*resp)->body->Close();
    if (status < 200 || status >= 300) {
      err = Error::New(Sprintf("log upload failed, server replied with HTTP %s", text));
      break;
    }
    // With chunk sizes 3, 2 and 4 and a failure on the third, sent is 5 and kept[5] to kept[8]
    // return to the buffer.
    sent += sizes[c];
  }
  std::lock_guard lock(mu_);
  stats_.droppedByLimit += tooLarge;
  stats_.uploaded += sent;
  if (!err) return {};
  // What was not delivered goes back in front of what arrived meanwhile.
  for (size_t k = kept.size(); k > sent; k--) {
    // Going backwards, each push_front lands before the event that follows it, so the original
    // order is restored.
    bufferBytes_ += kept[k - 1].size();
    buffer_.push_front(std::move(kept[k - 1]));
  }
  if (cfg_.reporting.bufferType == "size" && cfg_.reporting.bufferSizeLimitBytes) {
    // Events that arrived during the upload may push the total over the limit; the oldest go
    // first, and those are the returned ones.
    while (!buffer_.empty() && int64_t(bufferBytes_) > *cfg_.reporting.bufferSizeLimitBytes) {
      bufferBytes_ -= buffer_.front().size();
      buffer_.pop_front();
      stats_.droppedByLimit++;
    }
  }
  return err;
}

}  // namespace agent::logs
