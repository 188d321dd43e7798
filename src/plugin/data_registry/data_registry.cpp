#include "plugin/data_registry/data_registry.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "bundle/bundle.h"
#include "json/diff.h"
#include "json/write.h"
#include "utils/paths.h"
#include "utils/sprintf.h"
#include "utils/uuid.h"

namespace tarqo::data_registry {

namespace {

// The body of a response as a destination of the JSON and bundle writers.
class Body : public json::ByteSink, public Writer {
 public:
  explicit Body(ResponseWriter& w) : w_(w) {}
  Error Write(std::string_view data) override { return w_.Write(data); }

 private:
  ResponseWriter& w_;
};

std::string Quoted(const std::string& id) { return "\"" + id + "\""; }

// The value of a map's member "" stands for the whole document.
json::File Unwrap(const json::File& value) {
  json::Object obj = value.AsObject();
  if (obj) {
    json::File inner = obj.valueImpl("");
    if (inner) return inner;
  }
  return value;
}

// The path of a patch operation in the bundle's data, as agents read it:
// the registry path, then each token of the operation's JSON Pointer with
// '%' escaped, since agents unescape every segment (%XX) before they undo
// the pointer's own escapes (~1 for '/', ~0 for '~'). Members named "." or
// ".." stay members. None when a token is empty: agents drop empty
// segments at the ends of a path, so no path reliably names that member.
std::optional<std::string> OperationPath(const std::string& base, const std::string& pointer) {
  std::string out = base;
  if (pointer.empty()) return out;
  if (!out.empty() && out.back() == '/') out.pop_back();
  for (size_t at = 1; at <= pointer.size();) {
    size_t end = std::min(pointer.find('/', at), pointer.size());
    std::string_view token(pointer.data() + at, end - at);
    if (token.empty()) return std::nullopt;
    out += '/';
    for (char c : token) {
      if (c == '%') {
        out += "%25";
      } else {
        out += c;
      }
    }
    at = end + 1;
  }
  return out;
}

bool Addressable(const std::string& base, const json::Patch& patch) {
  for (const json::Op& op : patch.Ops) {
    if (!OperationPath(base, op.Path)) return false;
  }
  return true;
}

// Where the registry's document is the whole of the bundle's data.
bool AtRoot(const std::string& path) { return path.empty() || path == "/" || path == "."; }

// A registry path as given once cleaned ("a/b/" is a/b); the empty path
// stays empty.
std::string CleanRegistryPath(const std::string& path) { return path.empty() ? path : CleanPath(path); }

}  // namespace

Datasource::Datasource(std::string path)
    : path_(CleanRegistryPath(path)), atRoot_(AtRoot(path_)), waiter_(Signal::Make()) {}

void Datasource::releaseWaiters() {
  waiter_.Close();
  waiter_ = Signal::Make();
}

int64_t Datasource::find(const std::string& id) const {
  for (size_t i = 0; i < patches_.size(); i++) {
    if (patches_[i].id == id) return static_cast<int64_t>(i);
  }
  return -1;
}

Result<std::string> Datasource::addPatch(const json::Patch& patch) {
  auto next = patch.ApplyTo(snapshot_);
  if (!next.ok()) return Errorf("applying patch error: %w", next.error());
  if (atRoot_ && !next->IsObject()) {
    return Errorf("applying patch error: %w", Errorf("root value must be object"));
  }
  snapshot_ = *next;
  revision_ = UniqueID();
  patches_.push_back(Entry{revision_, patch, Addressable(path_, patch)});
  if (patches_.size() > kHistory) patches_.pop_front();
  releaseWaiters();
  return revision_;
}

Result<std::string> Datasource::AddPatch(const json::Patch& patch) {
  if (stopped_.load()) return std::string();
  std::unique_lock held(lock_);
  return addPatch(patch);
}

Result<std::string> Datasource::SetSnapshot(const json::File& value) {
  if (stopped_.load()) return std::string();
  json::File v = Unwrap(value);
  // The data of a bundle is an object: agents refuse any other root.
  if (atRoot_ && !v.AsObject()) return Errorf("root value must be object");
  std::unique_lock held(lock_);
  if (snapshot_) {
    auto patch = json::Diff(snapshot_, v);
    if (!patch.ok()) return Errorf("creating diff error: %w", patch.error());
    if (patch->Ops.empty()) return revision_;
    return addPatch(*patch);
  }
  if (!v.IsJson()) {
    return Errorf("converting to fjson error: %w", Errorf("json: unsupported type: %s", json::GoTypeName(v)));
  }
  snapshot_ = v.AsJson();
  revision_ = UniqueID();
  releaseWaiters();
  patches_.push_back(Entry{revision_, json::Patch(), true});
  if (patches_.size() > kHistory) patches_.pop_front();
  return revision_;
}

std::pair<int64_t, Error> Datasource::WriteSnapshotTo(ResponseWriter& w) {
  if (stopped_.load()) return {0, Error()};
  std::shared_lock held(lock_);
  if (!snapshot_) return {0, Error()};
  w.SetHeader("Etag", Quoted(revision_));
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("Content-Disposition", "attachment; filename=\"data.json\"");
  w.WriteHeader(200);
  Body body(w);
  int64_t n = 0;
  Error err = snapshot_.WriteTo(body, &n);
  return {n, err};
}

// A bundle of the newest revision with the registry's path as its root.
bundle::Bundle Datasource::newBundle() const {
  bundle::Bundle b;
  b.manifest.revision = revision_;
  b.manifest.roots = std::vector<std::string>{path_};
  b.kind = bundle::Kind::Plain;
  return b;
}

std::pair<int64_t, Error> Datasource::sendBundle(bundle::Bundle& b, std::string_view fileName, ResponseWriter& w) {
  w.SetHeader("Etag", Quoted(revision_));
  w.SetHeader("Content-Type", "application/gzip");
  w.SetHeader("Content-Disposition", "attachment; filename=\"" + std::string(fileName) + "\"");
  w.WriteHeader(200);
  Body body(w);
  return b.WriteTo(body);
}

std::pair<int64_t, Error> Datasource::writeSnapshot(ResponseWriter& w) {
  bundle::Bundle b = newBundle();
  if (Error err = b.SetContent(path_, snapshot_)) return {0, err};
  return sendBundle(b, "bundle.tar.gz", w);
}

std::pair<int64_t, Error> Datasource::writeDelta(size_t from, ResponseWriter& w) {
  bundle::Bundle b = newBundle();
  std::vector<bundle::PatchOperation> ops;
  for (size_t i = from; i < patches_.size(); i++) {
    for (const json::Op& op : patches_[i].patch.Ops) {
      ops.push_back({op.Op, *OperationPath(path_, op.Path), op.Value ? op.Value.JSON() : json::Null()});
    }
  }
  b.SetPatch(std::move(ops));
  return sendBundle(b, "delta-bundle.tar.gz", w);
}

std::optional<std::pair<int64_t, Error>> Datasource::wait(const Context& ctx,
                                                         std::shared_lock<std::shared_mutex>& held) {
  Signal waiter = waiter_;
  held.unlock();
  if (WaitAny({waiter, ctx.Done()}) != 0) return std::pair<int64_t, Error>{0, ctx.Err()};
  if (stopped_.load()) return std::pair<int64_t, Error>{0, Error()};
  held.lock();
  return std::nullopt;
}

std::pair<int64_t, Error> Datasource::WriteBundleTo(const Context& ctx, const std::string& since,
                                                    ResponseWriter& w) {
  if (stopped_.load()) return {0, Error()};
  std::shared_lock held(lock_);
  if (!snapshot_) {
    if (auto ended = wait(ctx, held)) return *ended;
  }
  int64_t at = since.empty() ? -1 : find(since);
  if (at < 0) return writeSnapshot(w);
  for (;;) {
    if (static_cast<size_t>(at) + 1 < patches_.size()) {
      const size_t from = static_cast<size_t>(at) + 1;
      // A change that no operation path can name goes as the whole document.
      for (size_t i = from; i < patches_.size(); i++) {
        if (!patches_[i].addressable) return writeSnapshot(w);
      }
      return writeDelta(from, w);
    }
    if (auto ended = wait(ctx, held)) return *ended;
    at = find(since);
    if (at < 0) return writeSnapshot(w);
  }
}

void Datasource::Stop() {
  stopped_.store(true);
  std::unique_lock held(lock_);
  releaseWaiters();
}

}  // namespace tarqo::data_registry
