/*
 * Provides a namespace double over a commit-log registry and a way to fill it. Populate writes one
 * log per path and then a catalog entry that maps each path to its log and type. NewNamespace
 * reads that catalog in one transaction, reads every listed log once to fix its sequence, and
 * hands transaction, catalog and revision to testNamespace. Lookups then answer from the copied
 * catalog and log reads go through the same transaction, so later appends do not change what a
 * namespace shows.
 */
#include "storage/namespace/testing/testing.h"

#include "json/collections.h"
#include "storage/namespace2/fs/path.h"
#include "utils/time/clock.h"

namespace tarqo::ns::testing {

namespace {

constexpr std::string_view kCatalogResource = "catalog";

struct catalogEntry {
  std::string log;
  std::string type;
};

// A null tree, a missing catalog resource, or one that is not a JSON object gives an empty map, so
// a tenant without a catalog needs no special case. Members that are not objects are skipped.
std::map<std::string, catalogEntry> ReadCatalog(const commitlog::CollectionsPtr& snap) {
  std::map<std::string, catalogEntry> out;
  auto r = snap ? snap->Resource(kCatalogResource) : std::nullopt;
  if (!r || r->Kind() != json::KindJSON) return out;
  json::Object obj = r->JSON().AsObject();
  if (!obj) return out;
  for (const std::string& path : obj.Names()) {
    json::Object e = obj.Value(path).AsObject();
    if (!e) continue;
    out[path] = catalogEntry{std::string(e.Value("log").Text()), std::string(e.Value("type").Text())};
  }
  return out;
}

Error NotImplemented() { return Error::New("not implemented"); }

// A read-only view: catalog and revision are set at construction and no method changes them.
// Operations that would write report an error or false.
class testNamespace : public Namespace {
 public:
  testNamespace(std::shared_ptr<commitlog::Registry> r, std::string tenant, std::shared_ptr<commitlog::Transaction> tx,
                std::map<std::string, catalogEntry> catalog, ns::Revision revision)
      : registry_(std::move(r)),
        tenant_(std::move(tenant)),
        tx_(std::move(tx)),
        catalog_(std::move(catalog)),
        revision_(std::move(revision)) {}

  std::vector<std::string> Catalog() override {
    std::vector<std::string> out;
    for (const auto& [path, e] : catalog_) out.push_back(path);
    return out;
  }
  std::map<std::string, std::string> CatalogWithTypes() override {
    std::map<std::string, std::string> out;
    // Keyed by log, not by path; if two paths share a log, the type of the later path in byte
    // order stays.
    for (const auto& [path, e] : catalog_) out[e.log] = e.type;
    return out;
  }
  Result<CreateResult> Create(const Context&, const std::string&, const std::string&) override {
    return NotImplemented();
  }
  Result<commitlog::LogSnapshot> Log(const Context& ctx, const std::string& log, Time t) override {
    // The catalog does not list itself, so its log is admitted by name; other logs must appear in
    // a catalog entry.
    bool known = log == CatalogLog();
    for (const auto& [path, e] : catalog_) known = known || e.log == log;
    if (!known) return NewNotFoundError(log);
    return tx_->Snapshot(ctx, log, t);
  }
  std::map<std::string, std::string> LogIdToNameMapping() override { return {}; }
  LookupResult Lookup(const std::string& path) override {
    // Populate stores keys in the form NewPath gives, so the path asked for is brought to the same
    // form before the exact match.
    auto it = catalog_.find(fs::NewPath(path).String());
    if (it == catalog_.end()) return LookupResult{};
    return LookupResult{it->second.log, it->second.type, true};
  }
  LookupFResult LookupF(const std::string&) override { return LookupFResult{}; }
  std::vector<std::string> LookupN(const Context&, const std::string& path) override {
    fs::Path p = fs::NewPath(path);
    std::vector<std::string> out;
    // The logs mounted at the path or above it (they hold it) and below it.
    for (const auto& [key, e] : catalog_) {
      fs::Path k = fs::NewPath(key);
      // With a log at policies/a, asking for policies/a/x matches through the first test and
      // asking for policies through the second.
      if (k.Contains(p) || p.Contains(k)) out.push_back(e.log);
    }
    return out;
  }
  std::shared_ptr<commitlog::Registry> Registry() override { return registry_; }
  bool Remove(const std::string&) override { return false; }
  ns::Revision Revision() override { return revision_; }
  Result<int64_t> Save(const Context&, Time) override { return NotImplemented(); }
  std::string Tenant() override { return tenant_; }
  // Both halves are empty: the namespace pointer is null, and calling the function would throw
  // std::bad_function_call.
  std::pair<std::shared_ptr<Namespace>, CommitFunc> Transactional() override { return {nullptr, nullptr}; }
  Result<bool> Wait(const Context& ctx) override { return tx_->Wait(ctx); }
  Result<ns::Revision> Write(const Context&, const std::string&, int64_t, const std::optional<commitlog::CommitId>&,
                            commitlog::CollectionsPtr, Time, const commitlog::ResolutionAttributes&) override {
    return NotImplemented();
  }

 private:
  std::shared_ptr<commitlog::Registry> registry_;
  std::string tenant_;
  std::shared_ptr<commitlog::Transaction> tx_;
  std::map<std::string, catalogEntry> catalog_;
  ns::Revision revision_;
};

}  // namespace

// Logs are written before the catalog that names them, so a reader who finds a path in the catalog
// also finds its log. All entries of one call carry the same time.
Error Populate(const Context& ctx, commitlog::mocks::MockRegistry& registry, const std::string& tenant,
               const std::map<std::string, Entry>& entries) {
  Time now = time::Now();
  auto tx = registry.Begin(tenant, commitlog::HeadRevision());
  if (!tx.ok()) return tx.error();
  TARQO_ASSIGN_OR_RETURN(commitlog::LogSnapshot head, (*tx)->Snapshot(ctx, CatalogLog(), now));
  std::map<std::string, catalogEntry> catalog = ReadCatalog(head.data);
  for (const auto& [path, entry] : entries) {
    std::string key = fs::NewPath(path).String();
    std::string log = escape(key);
    std::map<std::string, std::any> data;
    for (const auto& [name, value] : entry.resources) data[log + ":" + name] = value;
    // A path without resources still needs an entry in its log. The empty value is dropped when
    // stored, which leaves an entry with an empty tree instead of no entry.
    if (data.empty()) data[log + ":"] = std::any();
    registry.PopulateWithTimestamp(ctx, tenant, data, now);
    catalog[key] = catalogEntry{log, entry.type};
  }
  std::vector<std::pair<std::string, json::File>> members;
  // The catalog resource is written as a whole, so paths from earlier calls must be included again
  // or they would vanish.
  for (const auto& [path, e] : catalog) {
    members.emplace_back(path, json::NewObject({{"log", json::String(e.log)}, {"type", json::String(e.type)}}));
  }
  // Starting from the head's tree keeps the catalog log's other resources.
  auto w = head.data->Writable();
  w->WriteJSON(kCatalogResource, json::NewObject(std::move(members)));
  // The append is checked against the head read above: with no catalog, -1 + 1 expects sequence 0.
  // If another writer added a catalog entry since, this returns the concurrent append error, and
  // the logs written in the loop remain.
  return registry.Append(ctx, tenant, CatalogLog(), head.seq + 1, std::nullopt, w->Prepare(now), now,
                         commitlog::NewResolutionAttributes())
      .error;
}

Result<std::shared_ptr<Namespace>> NewNamespace(const Context& ctx, std::shared_ptr<commitlog::Registry> registry,
                                                const std::string& tenant) {
  TARQO_ASSIGN_OR_RETURN(auto tx, registry->Begin(tenant, commitlog::HeadRevision()));
  // The catalog has to be read first, since it names the logs to fix.
  TARQO_ASSIGN_OR_RETURN(commitlog::LogSnapshot cat, tx->Snapshot(ctx, CatalogLog(), time::Now()));
  auto catalog = ReadCatalog(cat.data);
  // Every listed log is fixed at its current entry, so that the namespace
  // stays at one revision.
  ns::Revision revision;
  // Logs without an entry are left out of the revision, so Sequence answers -1 for them.
  if (cat.seq >= 0) revision.push_back(LogSeq{CatalogLog(), cat.seq});
  for (const auto& [path, e] : catalog) {
    TARQO_ASSIGN_OR_RETURN(commitlog::LogSnapshot s, tx->Snapshot(ctx, e.log, time::Now()));
    if (s.seq >= 0) revision.push_back(LogSeq{e.log, s.seq});
  }
  return std::shared_ptr<Namespace>(
      std::make_shared<testNamespace>(std::move(registry), tenant, tx, std::move(catalog), std::move(revision)));
}

}  // namespace tarqo::ns::testing
