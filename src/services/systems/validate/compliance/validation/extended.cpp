/*
 * Runs a monitor policy with a tracer attached and builds the violations from the engine's events
 * instead of from the policy's own result. The tracer works as a small state machine: entering a
 * traced rule opens it, events inside it name the library rule, and its exits record failures
 * under the current system and rule. Equal failures fold into one record through dedupIndex, while
 * the counters in meta count each one. The extended runner then turns the records to JSON and adds
 * the counters to the monitor's metadata.
 */
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/compare.h"
#include "json/regoast/ast.h"
#include "rego/compiler/plan.h"
#include "rego/evaluation/eval.h"
#include "rego/value/ast.h"
#include "services/systems/validate/compliance/validation/extended.h"
#include "services/systems/validate/compliance/validation/validation.h"

namespace tarqo::validation {

namespace {

// The engine's order of source locations: file, then row, then column.
bool locationLess(const rego::Location& a, const rego::Location& b) {
  if (a.File() != b.File()) return a.File() < b.File();
  if (a.Row() != b.Row()) return a.Row() < b.Row();
  return a.Col() < b.Col();
}

// A reference element as a path segment: a string's characters, else its Rego text.
std::string plainText(const rego::Term& t) {
  // String() would give a string with its quotes, which would not match a path segment.
  if (t.value.Is(rego::Kind::String)) return t.value.Str();
  return t.value.String();
}

// A data reference's text without its leading "data.".
std::string withoutData(std::string text) { return text.starts_with("data.") ? text.substr(5) : text; }

// Returns a reference, so a rule without source needs a static empty string to refer to.
const std::string& ruleName(const rego::PRule& r) {
  static const std::string none;
  return r.src ? r.src->head.name : none;
}

}  // namespace

json::Object violationDetails::ToJson() const {
  rego::Location reported = location;
  std::vector<rego::Location> rest = duplicates;
  // The first location recorded need not be the smallest, so all are sorted together and the front
  // one is reported. With a location at row 9 and duplicates at rows 4 and 12 of the same file,
  // row 4 is reported and 9 and 12 are listed. Sorting copies leaves the record unchanged.
  if (!rest.empty()) {
    std::vector<rego::Location> all = rest;
    all.push_back(location);
    std::stable_sort(all.begin(), all.end(), locationLess);
    reported = all.front();
    rest.assign(all.begin() + 1, all.end());
  }
  json::Object out = json::NewObject();
  // The key is written even without a resource, as null, whereas an empty rule or system is left
  // out.
  out.Set("resource", resource.IsAbsent() ? json::Null() : resource);
  out.Set("message", json::String(message));
  out.Set("location", json::String(reported.String()));
  if (!rule.empty()) out.Set("rule", json::String(rule));
  if (!system.empty()) out.Set("system", json::String(system));
  if (!rest.empty()) {
    json::Array locs = json::NewArraySlice();
    for (const auto& l : rest) locs.Append(json::String(l.String()));
    out.Set("duplicates", locs);
  }
  return out;
}

json::Object failedRule::ToJson() const { return json::NewObject({{"total", json::Float(Total)}}); }

json::Object traceMeta::ToJson() const {
  json::Object rules = json::NewObject();
  for (const auto& [name, r] : FailedRules) rules.Set(name, r.ToJson());
  return json::NewObject({{"failed_rules", rules}});
}

bool dedupLess::operator()(const dedupKey& a, const dedupKey& b) const {
  if (a.message != b.message) return a.message < b.message;
  if (a.system != b.system) return a.system < b.system;
  // No resource orders first (the document order has no place for it).
  bool noA = a.resource.IsAbsent(), noB = b.resource.IsAbsent();
  // Two absent resources give false in both directions and so count as equal, which the map needs
  // for a strict ordering.
  if (noA || noB) return noA && !noB;
  return json::Compare(a.resource, b.resource) < 0;
}

bool isAtPath(const fs::Path& path, const PathSet& set) { return set.Get(path.Directory()) != nullptr; }

void regoTracer::Trace(const rego::TraceEvent& e) {
  // An event from the query that called the traced rule means the engine has left its body, so the
  // rule is closed. This comes before the dispatch, so that an Enter in the same event can open
  // the next rule. The rule's own Exit carries the inner query id and still finds it open.
  if (e.queryId == enteredRuleParent) enteredRule = 0;
  switch (e.op) {
    case rego::TraceOp::Enter:
      if (e.rule) enter(e);
      break;
    case rego::TraceOp::Index:
      index(e);
      break;
    case rego::TraceOp::Exit:
      exit(e);
      break;
    default:
      break;
  }
}

void regoTracer::enter(const rego::TraceEvent& e) {
  const rego::PRule& r = *e.rule;
  const std::string& name = ruleName(r);
  fs::Path file = fs::NewPath(e.loc.File());
  // Opens a traced rule and remembers both query ids, for recognising its children and its end.
  // Clearing currentRule keeps a library rule seen in an earlier body from being blamed for this
  // one.
  if ((name == "monitor" || name == "enforce") && isAtPath(file, ec->rulesPaths)) {
    enteredRule = e.queryId;
    enteredRuleParent = e.parentId;
    currentRule.clear();
    return;
  }
  // The monitor's failure rule tells which system is being checked. Its body is searched for a
  // reference such as data.systems.abc.policy, whose element at index 2, abc, becomes the current
  // system. At least four elements are required, and if several references match, the last one
  // wins.
  if (name == "monitoring_failure" && file.Contains(monitorPath)) {
    if (!r.src) return;
    for (const auto& expr : r.src->body) {
      for (const auto& t : expr.terms) {
        if (!t.value.Is(rego::Kind::Ref)) continue;
        auto elems = t.value.Elems();
        if (elems.size() < 4 || !t.value.String().starts_with("data.systems.")) continue;
        currentSystem = plainText(elems[2]);
      }
    }
    return;
  }
  // Takes just library rules called directly from the traced body; helpers they call in turn have
  // another parent query and do not change the name. A later direct call replaces an earlier one.
  // Rule deny in package library.v1 becomes "library.v1.deny".
  if (enteredRule != 0 && e.parentId == enteredRule && ec->libraryPaths.LongestPrefix(file) != nullptr &&
      r.module != nullptr) {
    currentRule = withoutData(rego::PackagePathString(r.module->package.path) + "." + name);
  }
}

void regoTracer::index(const rego::TraceEvent& e) {
  // An index lookup supplies the name just while no library rule has been entered, so it does not
  // overwrite the name set by enter.
  if (enteredRule == 0 || e.queryId != enteredRule || !currentRule.empty() || e.refTerms.empty()) return;
  if (e.refTerms[0].value.String() != "data") return;
  std::vector<std::string> segments;
  // Starts at 1 because the library paths are compared without the leading data element.
  for (size_t i = 1; i < e.refTerms.size(); i++) segments.push_back(plainText(e.refTerms[i]));
  if (ec->libraryPaths.LongestPrefix(fs::Path(segments)) == nullptr) return;
  currentRule = withoutData(e.ref.empty() ? rego::Value::Ref(e.refTerms).String() : e.ref);
}

void regoTracer::exit(const rego::TraceEvent& e) {
  // Both ids must match, which leaves out exits of rules called from the body.
  if (enteredRule == 0 || e.queryId != enteredRule || e.parentId != enteredRuleParent || !e.rule) return;
  if (!isAtPath(fs::NewPath(e.loc.File()), ec->rulesPaths)) return;

  json::Json resource;
  // Without an input the resource stays absent, and the failure is still recorded. An input that
  // cannot be converted drops the event.
  if (e.input) {
    auto converted = json::OpaValueToJSON(*e.input);
    if (!converted.ok()) return;
    resource = *converted;
  }
  const rego::PRule& r = *e.rule;
  // The failure is read from the key of a multi-value rule, with plugTerm filling in the variables
  // bound at this exit.
  if (!r.multi || !e.plugTerm) return;
  rego::Value value = e.plugTerm(r.key);

  std::string message;
  if (value.Is(rego::Kind::Object)) {
    // A result that says allowed is true is a decision to permit, not a failure.
    if (const rego::Term* allowed = value.Get(rego::Value::String("allowed"));
        allowed && allowed->value.Is(rego::Kind::Boolean) && allowed->value.AsBool()) {
      return;
    }
    // A missing or non-string message leaves the text empty, and the failure is recorded all the
    // same.
    if (const rego::Term* m = value.Get(rego::Value::String("message")); m && m->value.Is(rego::Kind::String)) {
      message = m->value.Str();
    }
  } else if (value.Is(rego::Kind::String)) {
    message = value.Str();
  }

  // Counted before the duplicate check, so Total covers repeats: three equal failures give a Total
  // of 3, one violation and two duplicates.
  if (!currentRule.empty()) meta.FailedRules[currentRule].Total++;

  // The stored index is the position the new record is about to take, so the push_back below must
  // follow with no other insertion between. It is an index, not a pointer, because the vector may
  // move its elements as it grows.
  auto [at, added] = dedupIndex.try_emplace(dedupKey{message, currentSystem, resource}, violations.size());
  if (!added) {
    violations[at->second].duplicates.push_back(e.loc);
    return;
  }
  // Holds the library rule of the first occurrence; later duplicates add just their location, even
  // if another rule was current.
  violations.push_back(violationDetails{resource, message, e.loc, currentSystem, currentRule, {}});
}

namespace {

class extendedCompliance : public systemtypes::Compliance {
 public:
  extendedCompliance(std::shared_ptr<systemtypes::Compliance> inner, PathSet rulesPaths, PathSet libraryPaths,
                     std::vector<EvalOption> evalOptions)
      : paths_(std::make_shared<TracedPaths>(TracedPaths{std::move(rulesPaths), std::move(libraryPaths)})),
        inner_(std::move(inner)),
        evalOptions_(std::move(evalOptions)) {}

  int CompareViolations(const json::Json& a, const json::Json& b) override { return inner_->CompareViolations(a, b); }
  Result<std::vector<std::string>> Monitors(const Context& ctx) override { return inner_->Monitors(ctx); }

  Result<RunResult> Run(const Context& ctx, const std::shared_ptr<ns::Namespace>& ns, const std::string& path,
                        const std::map<std::string, std::string>& drafts) override {
    // The tracer collects state for one evaluation, so each run gets its own. The traced paths are
    // shared between runs, which works because they are const.
    auto tracer = std::make_shared<regoTracer>(paths_, fs::NewPath(path));
    std::vector<EvalOption> options = evalOptions_;
    options.push_back([tracer](const eval::Evaluator& ev) { return ev.WithTracer(tracer); });
    // Calls RunMonitorPolicy directly and not the inner runner's Run, so just the options given to
    // this runner apply. Of the result, the metadata is used; the violations are replaced by the
    // traced ones.
    TARQO_ASSIGN_OR_RETURN(RunResult monitored, RunMonitorPolicy(ctx, ns, path, drafts, options));

    RunResult out;
    out.Violations = json::NewArraySlice();
    for (const auto& v : tracer->violations) out.Violations.Append(v.ToJson());
    out.Metadata = monitored.Metadata.IsObject() ? monitored.Metadata : json::NewObject();
    out.Metadata.Set("trace", tracer->meta.ToJson());
    return out;
  }

 private:
  std::shared_ptr<const TracedPaths> paths_;
  std::shared_ptr<systemtypes::Compliance> inner_;
  std::vector<EvalOption> evalOptions_;
};

PathSet pathSet(const std::vector<std::string>& texts) {
  PathSet set;
  // The stored true carries no meaning, since lookups just test whether an entry exists.
  for (const auto& t : texts) set.Insert(fs::NewPath(t), true);
  return set;
}

}  // namespace

std::shared_ptr<systemtypes::Compliance> NewExtendedCompliance(std::shared_ptr<systemtypes::Compliance> inner,
                                                               const std::vector<std::string>& rulePaths,
                                                               const std::vector<std::string>& libraryPaths,
                                                               std::vector<EvalOption> evalOptions) {
  return std::make_shared<extendedCompliance>(std::move(inner), pathSet(rulePaths), pathSet(libraryPaths),
                                              std::move(evalOptions));
}

}  // namespace tarqo::validation
