// The evaluation store: the namespace logs that hold referenced data are read
// with at most 16 tasks, cut down to the referenced parts, joined with the
// compiler's data, the overrides and the patches, and written at the
// evaluator's local paths into the document store (or the engine's
// in-memory store when EVAL_NATIVE_AST is off).
#include <algorithm>
#include <mutex>

#include "eval/internal.h"
#include "features/table.h"
#include "json/pointer.h"
#include "json/regoast/ast.h"
#include "log/log.h"
#include "rego/evaluation/store.h"
#include "storage/namespace2/internal/commitlog/thread_pool.h"
#include "utils/sprintf.h"
#include "utils/time/clock.h"
#include "yaml/yaml.h"

namespace tarqo::eval {

namespace {

constexpr int kLoadingTasks = 16;

// The form used in the merge error: a/b is printed as "[a b]", the empty path as "[]".
std::string PathText(const fs::Path& p) {
  std::string out = "[";
  for (size_t i = 0; i < p.size(); i++) {
    if (i) out += " ";
    out += std::string(p[i]);
  }
  return out + "]";
}

// The document store: JSON documents of the document model, handed to the
// engine as engine values on read. Documents it is given are kept as they
// are; objects it has to write into are its own copies.
class binaryStore : public rego::Store {
 public:
  // The first root is registered as owned, so writes go straight into it instead of into a copy.
  binaryStore() : root_(json::NewObject()) { owned_.push_back(root_.AsObject()); }

  ::tarqo::Result<std::unique_ptr<rego::Transaction>> NewTransaction(const Context&, bool) override {
    // There are no real transactions: the null handle is accepted because the other methods ignore
    // that argument.
    return std::unique_ptr<rego::Transaction>();
  }
  ::tarqo::Result<rego::Value> Read(const Context&, rego::Transaction*, const rego::StoragePath& path) override {
    if (path.empty()) return json::AST(root_);
    std::string pointer;
    // Escaping keeps a "/" inside a key from being read as a separator in the JSON pointer.
    for (const auto& s : path) pointer += "/" + json::EscapePointerSeg(s);
    auto v = root_.Extract(pointer);
    if (!v.ok()) return rego::NewStorageError(rego::kStorageNotFoundErr, "not found");
    return json::AST(*v);
  }
  Error Write(const Context&, rego::Transaction*, rego::PatchOp, const rego::StoragePath&, const rego::Value&) override {
    // The engine cannot write here. Loading uses the lower-case write below, which is not part of
    // the engine's interface.
    return Error::New("not supported");
  }
  Error Commit(const Context&, rego::Transaction*) override { return nullptr; }
  void Abort(const Context&, rego::Transaction*) override {}

  // Puts doc at path, replacing what was there and making the objects above it as needed. With
  // {"b":1} given at "a", writing 2 at "a/c" copies that object to {"b":1,"c":2} and leaves the
  // given one as it was.
  Error write(const fs::Path& path, const json::Json& doc) {
    // An absent document writes nothing, whereas writeInMemory stores null for it.
    if (!doc) return nullptr;
    if (path.empty()) {
      // The new root is not registered as owned, so a later write below it first makes a copy.
      // Whatever was written before is dropped, so a root document has to come first.
      root_ = doc;
      return nullptr;
    }
    TARQO_ASSIGN_OR_RETURN(json::Object parent, own(root_, path));
    // own may have returned a copy, which has to take the place of the old root or the write would
    // be lost.
    root_ = parent;
    for (size_t i = 0; i + 1 < path.size(); i++) {
      json::Json child = parent.Value(path[i]);
      if (!child) {
        json::Object made = json::NewObject();
        owned_.push_back(made);
        parent.Set(path[i], made);
        parent = made;
        continue;
      }
      TARQO_ASSIGN_OR_RETURN(json::Object next, own(child, path));
      // A copied child is hooked into its parent, which is already owned at this point and may be
      // changed.
      if (!next.SameAs(child)) parent.Set(path[i], next);
      parent = next;
    }
    parent.Set(path.back(), doc);
    return nullptr;
  }

 private:
  // The object itself when the store made it, else a copy the store owns; a
  // value that is not an object cannot be written into.
  ::tarqo::Result<json::Object> own(const json::Json& v, const fs::Path& path) {
    json::Object obj = v.AsObject();
    if (!obj) return newErrExecution("", Sprintf("cannot merge data when writing %v", PathText(path)));
    // The search is by identity, not by equal content: an equal object given from outside must
    // still be copied.
    for (const auto& o : owned_)
      if (o.SameAs(obj)) return obj;
    json::Object copy = obj.Clone(false);
    owned_.push_back(copy);
    return copy;
  }

  json::Json root_;
  // The objects this store made or copied. No others may be changed in place, since given
  // documents can be in use elsewhere.
  std::vector<json::Object> owned_;
};

// The updates of a snapshot mounted at prefix for a remainder below it.
Error extract(const json::Collections* snapshot, const fs::Path& prefix, const fs::Path& remainder,
              std::vector<storeUpdate>& out) {
  // The remainder as text, compared below with resource names, which are paths from the snapshot's
  // root.
  std::string t = remainder.String();
  auto narrow = [&](const json::Json& doc, std::string_view name) -> Error {
    std::string head = std::string(name) + "/";
    // A resource at or below the remainder is taken whole under its own name. One above it is cut:
    // for remainder "a/b/c" and resource "a/b", the pointer "/c" is extracted and placed at the
    // full remainder.
    if (!t.starts_with(head)) {
      out.push_back(storeUpdate{doc, prefix.Join(fs::NewPath(name))});
      return nullptr;
    }
    auto part = doc.Extract(t.substr(name.size()));
    // A document without the wanted part just adds no update; other extraction errors are passed
    // on.
    if (!part.ok()) return part.error().SameAs(json::ErrPathNotFound()) ? Error() : part.error();
    out.push_back(storeUpdate{*part, prefix.Join(remainder)});
    return nullptr;
  };
  // The walk goes down to the remainder and then through everything below it. The visitor's true
  // means go on into the folder, false means stop at this resource.
  return walk(snapshot, t, true, [&](const json::Resource& r) -> ::tarqo::Result<bool> {
    switch (r.Kind()) {
      case json::KindDirectory: {
        json::Json doc;
        // Both data files are read from their folder, because they form one document placed at the
        // folder's path.
        auto jsonFile = r.ResourceAt("data.json");
        auto yamlFile = r.ResourceAt("data.yaml");
        if (jsonFile && jsonFile->Kind() == json::KindBlob) {
          TARQO_ASSIGN_OR_RETURN(doc, loadJsonDataFile(jsonFile->Blob().Value()));
        }
        if (yamlFile && yamlFile->Kind() == json::KindBlob) {
          TARQO_ASSIGN_OR_RETURN(json::Json y, loadYamlDataFile(yamlFile->Blob().Value()));
          if (doc) {
            TARQO_ASSIGN_OR_RETURN(doc, mergeDataFiles(doc, y, r.Name()));
          } else {
            doc = y;
          }
        }
        if (doc) TARQO_RETURN_IF_ERROR(narrow(doc, r.Name()));
        return true;
      }
      case json::KindJSON:
        TARQO_RETURN_IF_ERROR(narrow(r.JSON(), r.Name()));
        return false;
      // Blobs end up here when the walk reaches them by themselves; a folder's data files were
      // already handled with the folder.
      default:
        return false;
    }
  });
}

// Shorter paths first, so that a document at "a" is written before one at "a/b" and does not wipe
// it out. The sort is stable, so for equal lengths the later entry is still written later and
// wins.
void SortByLength(std::vector<storeUpdate>& updates) {
  std::stable_sort(updates.begin(), updates.end(),
                   [](const storeUpdate& a, const storeUpdate& b) { return a.path.size() < b.path.size(); });
}

Error writeInMemory(const Context& ctx, rego::Store& store, rego::Transaction* txn, const fs::Path& local,
                    const json::Json& doc) {
  rego::StoragePath path(local.begin(), local.end());
  // Creates the parents of the target, for a/b/c first a and then a/b, because an add needs an
  // existing parent. A prefix that can be read is left alone.
  for (size_t n = 1; n < path.size(); n++) {
    rego::StoragePath prefix(path.begin(), path.begin() + n);
    if (store.Read(ctx, txn, prefix).ok()) continue;
    TARQO_RETURN_IF_ERROR(store.Write(ctx, txn, rego::PatchOp::Add, prefix, rego::Value::Object({})));
  }
  return store.Write(ctx, txn, rego::PatchOp::Add, path, doc ? json::AST(doc) : rego::Value::Null());
}

}  // namespace

// Visits the resources along path from the root down, for a/b the root, a and a/b, and with all
// also everything below. A name that does not exist ends the walk without an error.
Error walk(const json::Collections* snapshot, std::string_view path, bool all, const ResourceVisitor& visit) {
  if (!snapshot) return nullptr;
  std::vector<std::string> segs = json::PathSegments(path);
  // The empty path means the root, so no segment may be left to follow.
  if (path.empty()) segs.clear();
  // A std::function rather than a plain lambda, because the body calls itself by name.
  std::function<Error(const std::optional<json::Resource>&, size_t, bool)> impl =
      [&](const std::optional<json::Resource>& r, size_t at, bool everything) -> Error {
    if (!r) return nullptr;
    // Kind 0 stands for contents that conflict, and is refused before the visitor sees the
    // resource.
    if (r->Kind() == 0) return newErrStorage("", "conflicting contents");
    TARQO_ASSIGN_OR_RETURN(bool on, visit(*r));
    if (!on || r->Kind() != json::KindDirectory) return nullptr;
    // While segments remain, just the named child is followed; the siblings are not visited.
    if (at < segs.size()) return impl(r->ResourceAt(segs[at]), at + 1, everything);
    if (!everything) return nullptr;
    for (const auto& c : r->Resources()) TARQO_RETURN_IF_ERROR(impl(c, at, true));
    return nullptr;
  };
  Error err;
  // Corrupt data met while the walk decodes the snapshot comes back as an error here, and takes
  // precedence over the walk's own result.
  Error corrupt = json::CatchCorruption([&] { err = impl(snapshot->Resource(""), 0, all); });
  return corrupt ? corrupt : err;
}

::tarqo::Result<std::vector<json::Resource>> Resources(const json::Collections* snapshot, std::string_view path) {
  std::vector<json::Resource> out;
  TARQO_RETURN_IF_ERROR(walk(snapshot, path, false, [&](const json::Resource& r) -> ::tarqo::Result<bool> {
    // Goes down until the full name equals path and stops there. A path that is not found, or is
    // not a folder, gives an empty list, not an error.
    if (r.Name() != path) return true;
    if (r.Kind() == json::KindDirectory) out = r.Resources();
    return false;
  }));
  return out;
}

::tarqo::Result<json::Json> loadJsonDataFile(std::string_view bytes) { return json::DecodeText(bytes); }

::tarqo::Result<json::Json> loadYamlDataFile(std::string_view bytes) { return yaml::Parse(bytes); }

::tarqo::Result<json::Json> mergeDataFiles(const json::Json& first, const json::Json& second, std::string_view folder) {
  // With one side absent the other is returned unchecked, so a lone data file may hold any JSON
  // value. Two files must both be objects.
  if (!first) return second;
  if (!second) return first;
  json::Object a = first.AsObject();
  if (!a) return newErrExecution("", Sprintf("%s/data.json: root value must be object", std::string(folder)));
  json::Object b = second.AsObject();
  if (!b) return newErrExecution("", Sprintf("%s/data.yaml: root value must be object", std::string(folder)));
  json::Object out = a.Clone(false);
  Error err;
  b.ForEach([&](std::string_view name, const json::File& v) {
    // A shared top-level name is an error even when both values are objects; nothing is merged
    // deeper. Returning false ends the loop, and err is checked after it.
    if (out.valueImpl(name)) {
      err = newErrExecution("", Sprintf("%s/data.json+data.yaml: merge error", std::string(folder)));
      return false;
    }
    out.setImpl(name, v);
    return true;
  });
  if (err) return err;
  return json::Json(out);
}

::tarqo::Result<std::vector<storeUpdate>> preloadedDataToStorageUpdates(const DataMap& datas) {
  std::vector<storeUpdate> out;
  // The index in out for each key. A second document for the same key is merged into the first
  // instead of overwriting it when written.
  std::map<std::string, size_t> recorded;
  for (const auto& [k, v] : datas) {  // a map is in key order
    if (std::holds_alternative<std::monostate>(v)) continue;
    std::string key = k;
    json::Json doc;
    if (const auto* f = std::get_if<bundle::DataFile>(&v)) {
      size_t slash = key.rfind('/');
      // A data file counts for its folder: "a/b/data.json" gives "a/b", and a name without a slash
      // gives ".".
      key = slash == std::string::npos ? std::string(".") : key.substr(0, slash);
      doc = f->Value;
    } else {
      const json::File& file = std::get<json::File>(v);
      if (file.IsBlob()) return Errorf("json: unsupported value: %s", std::string(json::ModelTypeName(file)));
      doc = file.AsJson();
      // An absent value becomes an explicit JSON null, because the document store would skip it
      // otherwise.
      if (!doc) doc = json::Null();
    }
    auto it = recorded.find(key);
    if (it != recorded.end()) {
      TARQO_ASSIGN_OR_RETURN(out[it->second].data, mergeDataFiles(out[it->second].data, doc, key));
      continue;
    }
    recorded.emplace(key, out.size());
    out.push_back(storeUpdate{doc, fs::NewPath(key)});
  }
  return out;
}

::tarqo::Result<std::shared_ptr<rego::Store>> newStore(const Context& parent, const refs::TreePtr& tree, bool localTree,
                                                       const DataMap& datas, const RegoInput* input,
                                                       const Evaluator& ev) {
  // doc and store share one object in native mode; doc keeps the concrete type, since its write is
  // not part of rego::Store.
  bool native = features::EVAL_NATIVE_AST().V(parent);
  std::shared_ptr<binaryStore> doc;
  std::shared_ptr<rego::Store> store;
  if (native) {
    doc = std::make_shared<binaryStore>();
    store = doc;
  } else {
    store = std::make_shared<rego::InMemoryStore>();
  }

  // The global paths to load, and the names that hold them.
  std::vector<fs::Path> ground;
  struct readResult {
    commitlog::CollectionsPtr data;
    std::string prefix;
  };
  std::vector<readResult> results;
  // In isolation, or without a tree or namespace, no log is read and the store is filled from the
  // given data, overrides and patches.
  if (!ev.isolation_ && tree && ev.ns_) {
    for (const auto& segs : tree->GroundPaths()) {
      fs::Path p(segs);
      if (localTree) {
        // Analysed references are the policies' own: map them, and load
        // nothing the sandbox does not show.
        p = ev.sandbox_->Global(p);
        if (!ev.sandbox_->Visible(p) || ev.sandbox_->IsNameOmitted(p)) continue;
      }
      ground.push_back(p.Copy());
    }
    std::vector<std::string> names;
    // One log can hold several ground paths. The set makes sure it is read once, while names keeps
    // the order of discovery.
    std::set<std::string> seen;
    for (const auto& p : ground) {
      for (const auto& name : ev.ns_->LookupN(parent, p.String()))
        if (seen.insert(name).second) names.push_back(name);
    }
    // Guards results, which the tasks fill in the order they finish.
    std::mutex mu;
    std::vector<namespace2::internal::commitlog::Task> tasks;
    for (const std::string& name : names) {
      // The name is captured by value and the rest by reference, so the locals used here must
      // outlive the run.
      tasks.push_back([&, name](const Context& ctx) -> Error {
        log::Debugf(ctx, "Preloading data for rego: %s", name);
        struct Done {
          // The destructor logs the end on every way out of the task, errors included.
          const Context& ctx;
          const std::string& name;
          ~Done() { log::Debugf(ctx, "Preloaded data for rego: %s", name); }
        } done{ctx, name};
        readResult r{nullptr, name};
        ns::LookupResult l = ev.ns_->Lookup(name);
        if (l.found) {
          auto snap = ev.ns_->Log(ctx, l.log, time::Now());
          if (!snap.ok()) {
            // A log that is not found is no failure: its result is kept with null data and dealt
            // with below. Any other error fails the load.
            if (!IsNotFound(snap.error())) return snap.error();
          } else {
            r.data = snap->data;
          }
        }
        std::lock_guard<std::mutex> lock(mu);
        results.push_back(std::move(r));
        return nullptr;
      });
    }
    auto [ctx, cancel] = WithCancel(parent);
    // Three names get three workers, forty get sixteen. The child context is cancelled after the
    // run whatever its outcome.
    Error err = namespace2::internal::commitlog::NewThreadPool(std::min<int>(kLoadingTasks, tasks.size())).Run(ctx, tasks);
    cancel();
    if (err) return err;
  }

  std::unique_ptr<rego::Transaction> txn;
  if (!native) {
    TARQO_ASSIGN_OR_RETURN(txn, store->NewTransaction(parent, true));
  }
  // Commits when newStore returns, on error returns too. It is declared after store and txn, so it
  // is destroyed before them and can still use both.
  struct Committer {
    const Context& ctx;
    rego::Store& store;
    rego::Transaction* txn;
    bool native;
    ~Committer() {
      if (!native) (void)store.Commit(ctx, txn);
    }
  } committer{parent, *store, txn.get(), native};

  std::vector<storeUpdate> updates;
  for (const readResult& r : results) {
    fs::Path prefix = fs::NewPath(r.prefix);
    std::vector<fs::Path> remainders;
    for (const auto& g : ground)
      if (g.size() > prefix.size() && g.Contains(prefix)) remainders.push_back(g.Slice(prefix.size()));
    // Log "a/b" with ground path "a/b/c/d" has the remainder "c/d" and is cut down to it. If no
    // ground path goes below the log's name, the whole log is loaded.
    if (remainders.empty()) {
      if (!r.data) {
        log::Debugf(parent, "Log value is undefined for %s, considering it JSON null", r.prefix);
        updates.push_back(storeUpdate{json::Null(), prefix});
      } else {
        TARQO_RETURN_IF_ERROR(extract(r.data.get(), prefix, fs::Path(), updates));
      }
      continue;
    }
    // With a remainder, an undefined log adds nothing, unlike the JSON null written for a whole
    // log above.
    for (const auto& rem : remainders)
      if (r.data) TARQO_RETURN_IF_ERROR(extract(r.data.get(), prefix, rem, updates));
  }
  TARQO_ASSIGN_OR_RETURN(std::vector<storeUpdate> preloaded, preloadedDataToStorageUpdates(datas));
  // Given data comes after the log data, so at the same path it is written later and replaces it.
  updates.insert(updates.end(), preloaded.begin(), preloaded.end());
  SortByLength(updates);
  if (!ev.dataOverrides_.empty()) {
    TARQO_ASSIGN_OR_RETURN(std::vector<storeUpdate> overrides, preloadedDataToStorageUpdates(ev.dataOverrides_));
    // Overrides are sorted apart and appended, not mixed in: an override at "a" is written after
    // log data at "a/b" and replaces all of "a".
    SortByLength(overrides);
    updates.insert(updates.end(), overrides.begin(), overrides.end());
  }
  // Patches need the complete, ordered list with its global paths, so they are applied before the
  // paths are made local.
  TARQO_ASSIGN_OR_RETURN(updates, applyStorageUpdatesPatch(parent, std::move(updates), input, ev));
  for (const storeUpdate& u : updates) {
    // The evaluator sees local paths: under systems/abc, "systems/abc/policy/x" is written at
    // "policy/x", while shared paths stay as they are.
    fs::Path local = ev.sandbox_->Local(u.path);
    if (native) {
      TARQO_RETURN_IF_ERROR(doc->write(local, u.data));
    } else {
      TARQO_RETURN_IF_ERROR(writeInMemory(parent, *store, txn.get(), local, u.data));
    }
  }
  return store;
}

}  // namespace tarqo::eval
