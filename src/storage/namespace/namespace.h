// The legacy namespace: a tenant's namespace held as a catalog of commit logs,
// one log per stored policy, data document or system, and one catalog log
// mapping namespace paths to those logs and their types. The evaluator reads
// it through Namespace; the versioned store keeps its index in the same
// catalog log. No implementation lives here (see testing/ for a test double).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record_decl.h"
#include "storage/commitlog/commitlog.h"
#include "storage/namespace2/fs/namespace.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace tarqo::ns {

// The catalog log: escape("sys/catalog"), which is "sys/catalog".
const std::string& CatalogLog();

// A log and a sequence; JSON "l", "s".
using LogSeq = commitlog::LogSeq;

// The entry of each log that a namespace state is made of.
class Revision : public std::vector<LogSeq> {
 public:
  using std::vector<LogSeq>::vector;
  // The sequence of the first element naming log, or -1.
  int64_t Sequence(std::string_view log) const;
  bool Empty() const { return empty(); }
  // The elements whose log is not log, in order.
  Revision Exclude(std::string_view log) const;
  // The revision token: the entries sorted by log name (a repeated name
  // carries its last sequence), as compact JSON, in unpadded URL-safe base64.
  std::string String() const;
};

// A legacy read position; JSON "revisions", "ref", "time", each left out when empty.
struct RevisionHolder {
  std::vector<LogSeq> Revisions;
  std::string Ref;
  std::optional<::tarqo::Time> Time;
};
TARQO_JSON_DECLARE_FIELDS(RevisionHolder);

// The error a legacy namespace gives for a log it does not hold: its
// NotFound() answers true.
struct NotFoundError {
  std::string log;
  bool NotFound() const { return true; }
};
Error NewNotFoundError(const std::string& log);

// A catalog entry: the log of a path and the log's type ("policy", "system", ...).
struct LookupResult {
  std::string log;
  std::string type;
  bool found = false;
};

class Namespace : public fs::LegacyNamespace {
 public:
  struct LookupFResult {
    std::string a, b, c;
    bool found = false;
  };
  struct CreateResult {
    std::string a, b;
    bool created = false;
  };
  // Commits the changes of a transactional view.
  using CommitFunc = std::function<Result<ns::Revision>(const Context&)>;

  virtual std::vector<std::string> Catalog() = 0;
  // The type of every log.
  virtual std::map<std::string, std::string> CatalogWithTypes() = 0;
  virtual Result<CreateResult> Create(const Context& ctx, const std::string& a, const std::string& b) = 0;
  // The log's tree as of t; a negative sequence means the log holds no entry.
  virtual Result<commitlog::LogSnapshot> Log(const Context& ctx, const std::string& log, ::tarqo::Time t) = 0;
  virtual std::map<std::string, std::string> LogIdToNameMapping() = 0;
  // The catalog entry of exactly this path.
  virtual LookupResult Lookup(const std::string& path) = 0;
  virtual LookupFResult LookupF(const std::string& path) = 0;
  // The logs that hold the path or lie below it.
  virtual std::vector<std::string> LookupN(const Context& ctx, const std::string& path) = 0;
  virtual std::shared_ptr<commitlog::Registry> Registry() = 0;
  virtual bool Remove(const std::string& name) = 0;
  // The entry of each log the namespace is at.
  virtual ns::Revision Revision() = 0;
  virtual Result<int64_t> Save(const Context& ctx, ::tarqo::Time t) = 0;
  virtual std::string Tenant() = 0;
  virtual std::pair<std::shared_ptr<Namespace>, CommitFunc> Transactional() = 0;
  virtual Result<bool> Wait(const Context& ctx) = 0;
  virtual Result<ns::Revision> Write(const Context& ctx, const std::string& log, int64_t expected,
                                     const std::optional<commitlog::CommitId>& commit,
                                     commitlog::CollectionsPtr data, ::tarqo::Time t,
                                     const commitlog::ResolutionAttributes& attrs) = 0;
};

// Log names with "~" written "~0", then "@" written "~2".
std::string escape(std::string_view log);

// The catalog log's tree at the namespace's revision of it (-1 and an empty
// tree when the revision does not name it or names no entry).
Result<commitlog::LogSnapshot> CatalogSnapshot(const Context& ctx, Namespace& ns);

// The path without the draft marker of its last segment: ".placeholder", or,
// with ENABLE_LEGACY_DRAFTS, everything from the segment's last ".".
std::string RemoveDraftFromPath(const Context& ctx, std::string_view path);

}  // namespace tarqo::ns
