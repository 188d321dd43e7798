/*
 * Runs the policy checks that a checks file lists over the files of a directory and reports the
 * outcomes as check runs. Execute reads the file and calls runCheck for a check, which fetches the
 * system and its bundles over HTTP, selects files, evaluates their documents and turns the results
 * into annotations; the conclusions are derived from these. When a GitHub client factory is set,
 * the files are those the pull request changed, otherwise those found on disk. Clone, where it is
 * used, has to come first to provide the directory. The runs share one manager, whose compiler,
 * store and labels they replace as they go, so checks run one after another.
 */
#include "services/github-check-worker/worker/worker.h"

#include <sys/stat.h>

#include <iostream>
#include <set>

#include "agent/logging.h"
#include "eval/builtins/builtins.h"
#include "git/errors.h"
#include "http/requests.h"
#include "json/decode.h"
#include "json/mismatch.h"
#include "log/log.h"
#include "nethttp/curl_transport.h"
#include "nethttp/io.h"
#include "rego/evaluation/rego.h"
#include "rego/value/value_json.h"
#include "services/github-check-worker/worker/glob.h"
#include "services/github-check-worker/worker/internal.h"
#include "utils/osfile.h"
#include "utils/paths.h"
#include "utils/sprintf.h"
#include "utils/uuid.h"
#include "yaml/yaml.h"

namespace tarqo::worker {

namespace {

namespace systems = apis::systems::v1;

// The status words of a GitHub check run; the updates below that say "completed" also carry a
// conclusion and an output.
constexpr const char* kInProgress = "in_progress";
constexpr const char* kCompleted = "completed";
constexpr const char* kRuntimeID = "tarqo-validate-check";

// An answer that is not a JSON object (a proxy's page, plain text) says what
// came instead, with the first line of the body (at most 200 characters).
Error notJSON(int status, std::string_view contentType, std::string_view body) {
  // Without a newline find gives npos and the whole body is the line.
  std::string_view line = body.substr(0, body.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t end = 0;
  // Each round takes a lead byte and then its continuation bytes (10xxxxxx), so the cut never
  // falls inside a UTF-8 character: "é" is the two bytes C3 A9 and counts as one of the 200.
  for (int runes = 0; end < line.size() && runes < 200; runes++) {
    end++;
    while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) end++;
  }
  return Errorf("the answer is not JSON (status %d, content type %q): %q", status, std::string(contentType),
                std::string(line.substr(0, end)));
}

// The first character that is not blank must be "{" as well as the text being valid, so an array,
// a string or an empty body is turned down even where it is valid JSON.
bool isJSONObject(std::string_view body) {
  size_t i = body.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && body[i] == '{' && !json::ValidateJson(body);
}

// Basic credentials for the clone of a pull request; nothing of them is
// stored in the clone.
class basicAuth final : public git::HTTPAuthMethod {
 public:
  basicAuth(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}
  std::string Name() const override { return "http-basic-auth"; }
  std::string String() const override {
    // This text may end up in logs, so it tells whether a password is set but not what it is.
    return Sprintf("%s - %s:%s", Name(), user_, password_.empty() ? "<empty>" : "*******");
  }
  void SetAuth(nethttp::Request& req) const override {
    req.header.Set("Authorization", "Basic " + nethttp::Base64Encode(user_ + ":" + password_));
  }

 private:
  std::string user_;
  std::string password_;
};

// An id of the checks file as one segment of a service route.
Result<std::string> routeSegment(const std::string& id) {
  // As a route segment "." and ".." would be steps in the path and an empty id would leave the
  // segment out, so they are refused; other ids are escaped to stay one segment.
  if (id.empty() || id == "." || id == "..") return Errorf("invalid system id %q", id);
  return nethttp::PathEscape(id);
}

// A relative path inside dir that names a regular file (links followed as
// long as they stay inside dir).
bool regularFileInside(const std::string& dir, const std::string& rel) {
  std::optional<std::string> full = DirInside(dir, rel);
  if (!full) return false;
  struct stat st;
  // A missing path, a folder and a FIFO all give false.
  return ::stat(full->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A pattern that could reach out of the repository.
bool leavesRepository(const std::string& pattern) {
  if (!pattern.empty() && pattern[0] == '/') return true;
  size_t start = 0;
  // Whole segments are compared, so "a/../b" is refused while "a..b" and "..." are ordinary names.
  while (start <= pattern.size()) {
    size_t slash = pattern.find('/', start);
    std::string_view seg = std::string_view(pattern).substr(start, slash == std::string::npos ? std::string::npos
                                                                                              : slash - start);
    if (seg == "..") return true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return false;
}

// Stops at the first pattern that leads out. Both ways of selecting files call this before they
// list anything.
Error patternsInside(const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (leavesRepository(pattern)) return Errorf("file pattern %q leads out of the repository", pattern);
  }
  return {};
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The distinct paths of the annotations of a level, in order of appearance.
std::string pathLines(const Annotations& annotations, std::string_view level) {
  // The set only filters repeats; the order comes from the annotations themselves.
  std::set<std::string> seen;
  std::string out;
  for (const auto& a : annotations) {
    if (a.AnnotationLevel.value_or("") != level) continue;
    // The reference binds to the temporary that value_or returns, which keeps it alive to the end
    // of the loop body.
    const std::string& p = a.Path.value_or("");
    if (seen.insert(p).second) out += Sprintf("* %s\n", p);
  }
  return out;
}

// Any one annotation with any one of the levels is enough; an annotation without a level counts as
// level "".
bool hasLevel(const github::CheckRunOutput& o, std::initializer_list<std::string_view> levels) {
  for (const auto& a : o.Annotations) {
    for (std::string_view l : levels) {
      if (a.AnnotationLevel.value_or("") == l) return true;
    }
  }
  return false;
}

// Whether a YAML text holds no document at all (only blanks and comments).
bool noDocument(std::string_view text) {
  // Only blank lines and lines starting with "#" are passed over. A lone "---" therefore counts as
  // content and is left to the YAML parser to judge.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos && line[first] != '#') return false;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return true;
}

// The agent configuration of the runner: the one service "tarqo".
std::string agentConfig(const std::string& base, const std::string& token) {
  std::string out = R"({"services":[{"name":"tarqo","url":)";
  rego::AppendJSONString(&out, base + "/v1");
  out += R"(,"credentials":{"bearer":{"scheme":"Bearer","token":)";
  rego::AppendJSONString(&out, token);
  // Closes, from the inside out, the bearer object, the credentials, the service, the list of
  // services and the whole configuration.
  out += "}}}]}";
  return out;
}

// The counter goes up once for a call that has messages, not once per message: three denials for
// one input add 1 to the failures but three annotations, all at the document's lines.
void addAnnotations(const std::vector<std::string>& messages, const Document& doc, const char* level,
                    const char* label, int* counter, Annotations* annotations) {
  if (messages.empty()) return;
  (*counter)++;
  for (const std::string& m : messages) {
    github::CheckRunAnnotation a;
    a.Path = doc.Path;
    a.StartLine = doc.StartLine;
    a.EndLine = doc.EndLine;
    a.AnnotationLevel = level;
    a.Message = label;
    a.Title = Sprintf("Message: %s", m);
    annotations->push_back(std::move(a));
  }
}

}  // namespace

// Makes an error that carries the three texts of a check's output as its payload.
// completeErroredCheck finds them again with As<EventError>, while code that only prints the error
// sees the summary.
Error NewEventError(std::string title, std::string summary, std::string text, Error cause) {
  // Copied first, because the summary itself is moved into the payload.
  std::string message = summary;
  return Error::WithPayload(std::move(message), EventError{std::move(title), std::move(summary), std::move(text)},
                            std::move(cause));
}

// Everything that can fail comes before the worker is made, so an error leaves no half-built one.
// The log level is set on the agent's default logger, not on a logger of this worker's own.
Result<std::unique_ptr<CheckWorker>> NewCheckWorker(std::shared_ptr<http::URLFactory> ingressURL, std::string tenant,
                                                    std::string token, github::ClientFactory githubClientFactory,
                                                    github::TokenFactory githubTokenFactory,
                                                    std::shared_ptr<store::CheckUpdater> updater, int64_t suiteID,
                                                    std::optional<github::Repository> repo,
                                                    std::optional<github::PullRequest> pr) {
  // The agent runtime's own messages would only repeat what the runner reports.
  agent::logging::Default().SetLevel(agent::logging::Level::Panic);
  // Has to come before ingressURL and tenant are moved into the worker further down.
  TARQO_ASSIGN_OR_RETURN(std::string base, ingressURL->URL(tenant, ""));
  auto manager =
      agent::Manager::New(agentConfig(base, token), kRuntimeID, std::make_shared<rego::InMemoryStore>());
  if (!manager.ok()) return Errorf("cannot create the plugin manager: %w", manager.error());
  // The minimum and maximum delay are both one second, which keeps the wait between uploads short
  // for a run that may itself be short.
  rego::Value logsSection = rego::Value::Object({
      {rego::StringTerm("service"), rego::StringTerm("tarqo")},
      {rego::StringTerm("reporting"), rego::ObjectTerm({{rego::StringTerm("min_delay_seconds"), rego::IntTerm(1)},
                                                        {rego::StringTerm("max_delay_seconds"), rego::IntTerm(1)}})},
  });
  // The section refers to the service "tarqo" by name, so it is parsed against the services that
  // the manager was configured with.
  auto logsConfig = agent::logs::ParseConfig(logsSection, (*manager)->Services(), {});
  if (!logsConfig.ok()) return Errorf("cannot configure decision logs: %w", logsConfig.error());

  auto w = std::make_unique<checkWorker>();
  w->ingressURL = std::move(ingressURL);
  w->tenant = std::move(tenant);
  w->token = std::move(token);
  w->githubClientFactory = std::move(githubClientFactory);
  w->githubTokenFactory = std::move(githubTokenFactory);
  w->updater = std::move(updater);
  w->manager = std::move(*manager);
  // The plugin gets a raw pointer to the manager, so the manager must already have been moved into
  // the worker, where it stays for the plugin's lifetime.
  w->logger = std::make_unique<agent::logs::Plugin>(std::move(**logsConfig), w->manager.get());
  w->suiteID = suiteID;
  w->repo = std::move(repo);
  w->pr = std::move(pr);
  return std::unique_ptr<CheckWorker>(std::move(w));
}

// The common start of every update: callers add the status and, when a check completes, the
// conclusion and output. Without a pull request head, branch and SHA are empty strings rather than
// unset.
github::UpdateCheckRunOptions checkWorker::update(const std::string& name) const {
  github::UpdateCheckRunOptions u;
  u.Name = name;
  u.HeadBranch = "";
  u.HeadSHA = "";
  if (pr && pr->Head) {
    u.HeadBranch = pr->Head->Ref.value_or("");
    u.HeadSHA = pr->Head->SHA.value_or("");
  }
  return u;
}

// A check that cannot be run is completed as a failure and the next one follows; a progress update
// that fails ends the whole run. Problems with the checks file are reported through the overall
// check, so an empty error means that the final report was delivered, not that the checks passed.
Error checkWorker::Execute(const Context& ctx, const std::string& dir) {
  github::UpdateCheckRunOptions start = update(kOverallCheck);
  start.Status = kInProgress;
  if (Error err = updater->Update(ctx, start)) return err;

  std::vector<std::string> unknownKeys;
  auto spec = readTarqoFile(dir, &unknownKeys);
  // Returns the result of the report, not the error that was reported.
  if (!spec.ok()) return completeErroredCheck(ctx, kOverallCheck, spec.error());
  if (!githubClientFactory) {
    // Run by hand: a key the file does not use is named, and a file without
    // checks (often a mistyped key) fails like a missing one.
    for (const std::string& key : unknownKeys) {
      std::cerr << Sprintf("WARNING: unknown key %q in %s is ignored\n", key, kChecksFile) << std::flush;
    }
    if (spec->Checks.empty()) {
      return completeErroredCheck(
          ctx, kOverallCheck,
          NewEventError(Sprintf("No checks in %s file", kChecksFile),
                        Sprintf("The %s file at the root of the directory defines no checks. List them by name "
                                "under the key 'checks'.",
                                kChecksFile),
                        ""));
    }
  }

  (void)logger->Start(ctx);
  // A destructor, so that decisions still held are delivered on every way out after the start,
  // early returns included. The time limit is derived from ctx and thus cannot outlast it. A
  // failed stop is only logged, as the result of Execute is already settled by then.
  struct Stop {
    const checkWorker* w;
    const Context& ctx;
    ~Stop() {
      auto [stopCtx, cancel] = WithTimeout(ctx, w->stopDeadline);
      if (Error err = w->logger->Stop(stopCtx)) log::Warningf(ctx, "%v", err);
      cancel();
    }
  } stop{this, ctx};

  // These two only feed the log line below; the updates take theirs from update().
  const std::string branch = pr && pr->Head ? pr->Head->Ref.value_or("") : "";
  const std::string sha = pr && pr->Head ? pr->Head->SHA.value_or("") : "";
  for (const auto& [name, check] : spec->Checks) {
    github::UpdateCheckRunOptions progress = update(name);
    progress.Status = kInProgress;
    if (Error err = updater->Update(ctx, progress)) return err;
    log::Debugf(ctx, "running check %s for tenant %s on branch %s/%s", name, tenant, branch, sha);

    github::CheckRunOutput output;
    Annotations annotations;
    // One set of counters and annotations for the check, to which a mutating and a validating run
    // both add.
    Counters counters;

    // Mocks go into a copy of the context, so they apply to this check's runs and not to the next
    // check or to the status updates, which keep using ctx.
    Context checkCtx = ctx;
    if (!check.Mocks.empty()) {
      auto mocks = eval::ParseMocks(check.Mocks);
      if (!mocks.ok()) {
        (void)completeErroredCheck(ctx, name, Errorf("invalid mocks for check %s: %v", name, mocks.error()));
        continue;
      }
      checkCtx = eval::UseMocks(ctx, &*mocks).ctx;
    }
    // A mutating check is run twice, first against the mutating entry point and then, like any
    // other check, against the validating one. If the first run fails, the second is skipped.
    if (check.Mutating) {
      if (Error err = runCheck(checkCtx, dir, check.Files, check.SystemID, true, &annotations, &counters)) {
        (void)completeErroredCheck(ctx, name, err);
        continue;
      }
    }
    if (Error err = runCheck(checkCtx, dir, check.Files, check.SystemID, false, &annotations, &counters)) {
      (void)completeErroredCheck(ctx, name, err);
      continue;
    }
    std::string conclusion = runCheckResult(&output, annotations, counters);
    (void)completeCheck(ctx, name, conclusion, output);
    // Moved only after the report above has used it. The summary and Output() read the results
    // from this map.
    checkResults[name] = std::move(output);
  }
  auto [conclusion, output] = summarizeChecks(checkResults);
  return completeCheck(ctx, kOverallCheck, conclusion, output);
}

// The system, its translator and its bundles are fetched before files are looked for, so a wrong
// system id is reported ahead of a pattern that matches nothing. The first error ends the run;
// annotations added up to then stay in the caller's list, which Execute discards with the check.
Error checkWorker::runCheck(const Context& ctx, const std::string& dir, const std::vector<std::string>& patterns,
                            const std::string& systemID, bool mutating, Annotations* annotations,
                            Counters* counters) {
  if (patterns.empty()) return Error::New("checks must specify at least one file");
  TARQO_ASSIGN_OR_RETURN(std::string segment, routeSegment(systemID));
  TARQO_ASSIGN_OR_RETURN(std::string systemURL, ingressURL->URL(tenant, "/v1/systems/%s", segment));
  TARQO_ASSIGN_OR_RETURN(systems::SystemConfig system, getSystemConfig(ctx, systemURL));
  const std::string& systemType = system.SystemParameters.Type;
  TARQO_ASSIGN_OR_RETURN(std::shared_ptr<const InputOutputTranslator> translator, GetTranslator(systemType));
  // Refers to a static object, so it stays valid for the whole run, log calls included.
  const SystemRuleRefAndPolicyPath& entry = EntryPoint(systemType, mutating);

  TARQO_ASSIGN_OR_RETURN(std::vector<std::string> names, listBundles(ctx, system.Id));
  std::map<std::string, rego::bundle::Bundle> bundles;
  for (const std::string& name : names) {
    TARQO_ASSIGN_OR_RETURN(std::string url, ingressURL->URL(tenant, "/v1/bundles/%s", name));
    log::Tracef(ctx, "Got policy bundle from %s", url);
    TARQO_ASSIGN_OR_RETURN(bundles[name], getBundle(ctx, url));
  }

  std::vector<std::string> paths;
  // With a pull request, having no matching file is a normal outcome: the check completes with "0
  // files checked". Run by hand, it is an error, since the patterns are then probably mistaken.
  if (githubClientFactory) {
    TARQO_ASSIGN_OR_RETURN(paths, changedFilesMatchingGlobsPaths(ctx, patterns));
    // A changed file may be a link out of the clone: only regular files inside it are read.
    std::erase_if(paths, [&](const std::string& p) { return !regularFileInside(dir, p); });
  } else {
    TARQO_ASSIGN_OR_RETURN(paths, filesMatchingGlob(ctx, dir, patterns));
    if (paths.empty()) return Errorf("did not find any files matching the paths %s", join(patterns, ", "));
  }
  log::Tracef(ctx, "Evaluating policy %s on PR files %v", entry.RuleRef, paths);
  // For the fallback rule this is "data.main.main". The same string is compared with the text of
  // the evaluated expressions below, so query and comparison must stay identical.
  const std::string query = "data." + entry.RuleRef;

  std::map<std::string, agent::logs::BundleInfo> revisions;
  // Every logged decision carries these, to show which revision of each bundle it was made with.
  for (const auto& [name, b] : bundles) revisions[name] = {b.manifest.revision};

  // The bundles are compiled once, when the first document is evaluated;
  // every document then sees the same policies and data.
  std::optional<rego::PreparedEvalQuery> prepared;
  // Shared ownership keeps the store alive beyond prepare, because the evaluations are given only
  // a raw pointer to it.
  std::shared_ptr<rego::InMemoryStore> store;
  // Called on first need, so a run without files compiles nothing and cannot fail on a broken
  // policy. A failure leaves prepared unset, but it is not tried again: the run returns with that
  // error.
  auto prepare = [&]() -> Error {
    std::map<std::string, const rego::bundle::Bundle*> refs;
    // Pointers into the map above, which no longer changes once the downloads are done.
    for (const auto& [name, b] : bundles) refs[name] = &b;
    TARQO_ASSIGN_OR_RETURN(rego::bundle::Activated activated, rego::bundle::Activate(refs));
    TARQO_ASSIGN_OR_RETURN(rego::PreparedEvalQuery pq, rego::PreparedEvalQuery::Prepare(activated.compiler, query));
    prepared = std::move(pq);
    store = activated.store;
    // Decisions leave through the drop and mask rules of these policies.
    manager->SetCompiler(activated.compiler);
    manager->SetStore(store);
    return {};
  };

  for (const std::string& path : paths) {
    log::Tracef(ctx, "Running policy %s over file %s", entry.RuleRef, path);
    // Matched by a pattern in the repository: a FIFO there would block the run.
    auto content = ReadRegularFile(dir + "/" + path);
    // An unreadable file ends the check rather than being skipped, so a check never passes over a
    // file that it could not look at.
    if (!content.ok()) {
      return NewEventError("Error reading file", Sprintf("Could not read file %s", path), content.error().Message());
    }
    // The labels name the file, so they are set anew for each path before its decisions are
    // logged.
    setLabels(system, path);
    for (const Document& doc : allDocuments(path, *content)) {
      // A piece the separator lines left whole may hold several documents:
      // each is evaluated and reported at the piece's lines.
      TARQO_ASSIGN_OR_RETURN(std::vector<rego::Value> inputs, translator->Input(path, doc, system));
      for (const rego::Value& input : inputs) {
        rego::Metrics metrics;
        // A placeholder: both branches below either assign to it or hand over an error.
        Result<rego::ResultSet> rs = rego::ResultSet();
        {
          // The inner block ends the timer before the metrics are copied into the logged decision.
          // For the first input the time includes compiling the bundles.
          rego::ScopedTimer timer(&metrics, "timer_server_handler_ns");
          Error err = prepared ? Error() : prepare();
          if (err) {
            rs = err;
          } else {
            rego::EvalParams params;
            // Carries the check's mocks, when it has any, and the caller's time limit into the
            // evaluation.
            params.ctx = &ctx;
            params.input = input;
            params.store = store.get();
            params.metrics = &metrics;
            rs = prepared->Eval(params);
          }
        }
        if (!rs.ok()) {
          return NewEventError("Could not evaluate policy",
                               Sprintf("Error evaluating policy %s over file %s", entry.RuleRef, doc.Path),
                               rs.error().Message());
        }
        // An empty result set has no findings for this document.
        for (const rego::QueryResult& result : *rs) {
          for (const rego::ExpressionValue& expr : result.expressions) {
            // Only the value of the query itself is translated into findings, whereas the decision
            // below is logged for every expression.
            if (expr.text == query) {
              TARQO_ASSIGN_OR_RETURN(std::unique_ptr<PolicyOutput> out, translator->Output(expr.value, system));
              Findings f = out->Extract(mutating);
              addAnnotations(f.Failures, doc, "failure", "Failed policy", &counters->failures, annotations);
              addAnnotations(f.Warnings, doc, "warning", "Monitor warning", &counters->warnings, annotations);
              addAnnotations(f.Notices, doc, "notice", "Advice policy", &counters->notices, annotations);
            }
            // Logged whether or not there are findings, so inputs that pass leave a decision too.
            // Each gets an id of its own, and a failure to log does not fail the check.
            agent::logs::Info d;
            d.decisionID = MustNewUUID().String();
            d.bundles = revisions;
            d.path = entry.PolicyPath;
            d.timestamp = Time::NowUTC();
            d.input = input;
            d.results = expr.value;
            d.metrics = metrics;
            (void)logger->Log(ctx, d);
          }
        }
      }
    }
  }
  // Assigned, not added: the second run of a mutating check selects files by the same patterns,
  // and a sum would count them twice.
  counters->checkedFiles = static_cast<int>(paths.size());
  return {};
}

// Sends an authenticated GET and hands over the response whatever its status; the caller checks
// the status and reads and closes the body. The tenant is attached only when there is one.
Result<std::unique_ptr<nethttp::Response>> checkWorker::get(const Context& ctx, const std::string& url) const {
  std::vector<http::RequestOption> options{http::WithBearer(token)};
  if (!tenant.empty()) options.push_back(http::WithTenant(tenant));
  TARQO_ASSIGN_OR_RETURN(nethttp::Request req, http::NewRequest(ctx, "GET", url, nullptr, options));
  // Prints the address alone; the token travels in the request options.
  if (debugLogging) std::cout << Sprintf("GET %s\n", url) << std::flush;
  return nethttp::DefaultClient()->Do(req);
}

Result<systems::SystemConfig> checkWorker::getSystemConfig(const Context& ctx, const std::string& url) const {
  TARQO_ASSIGN_OR_RETURN(std::unique_ptr<nethttp::Response> resp, get(ctx, url));
  // Read and closed before anything is decided, so none of the returns below leaves the body open.
  nethttp::ReadAllResult body = nethttp::ReadAllLimited(*resp->body);
  (void)resp->body->Close();
  // Tested before the read error, because the status explains more than a body that was cut short.
  if (resp->statusCode != 200) {
    return NewEventError("Error fetching system configuration",
                         Sprintf("Could not fetch system configuration from %s", url),
                         Sprintf("Got status code %d in response", resp->statusCode));
  }
  if (body.err) return body.err;
  // Tested before decoding, so that a page from something in between is quoted in the error
  // instead of showing up as a decoding failure.
  if (!isJSONObject(body.data)) return notJSON(resp->statusCode, resp->header.Get("Content-Type"), body.data);
  systems::SystemsGetResponse decoded;
  if (Error err = json::Unmarshal(body.data, &decoded)) {
    return Errorf("unexpected system answer from %s: %w", url, json::MismatchInWords(err, "the answer"));
  }
  return std::move(decoded.Result);
}

// Fetches policy bundles and, for listBundles, the discovery bundle, so its error texts serve
// both.
Result<rego::bundle::Bundle> checkWorker::getBundle(const Context& ctx, const std::string& url) const {
  TARQO_ASSIGN_OR_RETURN(std::unique_ptr<nethttp::Response> resp, get(ctx, url));
  nethttp::ReadAllResult body = nethttp::ReadAllLimited(*resp->body);
  (void)resp->body->Close();
  if (resp->statusCode != 200) {
    return NewEventError("Error downloading policies",
                         Sprintf("Could not retrieve policy bundle from %s. Got status code %d in response.", url,
                                 resp->statusCode),
                         "");
  }
  rego::bundle::ReaderOptions opts;
  // Policies are read with the older Rego syntax, in which rule bodies need no "if"; read as
  // version 1 such policies would be rejected.
  opts.regoVersion = rego::RegoVersion::V0;
  // Puts a broken download and an unreadable bundle into one result, so that both are reported by
  // the same error below.
  Result<rego::bundle::Bundle> b = body.err ? Result<rego::bundle::Bundle>(body.err) : rego::bundle::Read(body.data, opts);
  if (!b.ok()) {
    return NewEventError("Error reading policies", Sprintf("Could not read the policy bundle downloaded from %s", url),
                         b.error().Message());
  }
  return b;
}

// The names are the keys of data.discovery.bundles in the discovery bundle; the values are not
// looked at. With {"discovery":{"bundles":{"a":{},"b":{}}}} they are "a" and "b".
Result<std::vector<std::string>> checkWorker::listBundles(const Context& ctx, const std::string& systemID) const {
  TARQO_ASSIGN_OR_RETURN(std::string segment, routeSegment(systemID));
  TARQO_ASSIGN_OR_RETURN(std::string url, ingressURL->URL(tenant, "/v1/systems/%s/discovery", segment));
  TARQO_ASSIGN_OR_RETURN(rego::bundle::Bundle discovery, getBundle(ctx, url));
  std::vector<std::string> names;
  const rego::Term* d = discovery.data.Get(rego::Value::String("discovery"));
  // A missing key or a value of another kind is no error here: it leaves the names empty, which
  // the test at the end reports.
  if (d && d->value.Is(rego::Kind::Object)) {
    const rego::Term* b = d->value.Get(rego::Value::String("bundles"));
    if (b && b->value.Is(rego::Kind::Object)) {
      for (const auto& [k, v] : b->value.Items()) {
        if (k.value.Is(rego::Kind::String)) names.push_back(k.value.Str());
      }
    }
  }
  // Stops the check here, since without bundles there would be no policy to evaluate.
  if (names.empty()) return Error::New("no bundles found");
  return names;
}

// Gives the names as the pull request lists them, in that order. They are matched as text only;
// whether they exist in the clone is checked by runCheck.
Result<std::vector<std::string>> checkWorker::changedFilesMatchingGlobsPaths(
    const Context& ctx, const std::vector<std::string>& patterns) const {
  if (Error err = patternsInside(patterns)) return err;
  std::shared_ptr<github::Client> client = githubClientFactory();
  if (!client || !repo || !pr) return Error::New("could not list files in the PR: no pull request");
  std::string owner;
  // The organization's login is preferred, and the owner's is used when there is none.
  if (repo->Organization && repo->Organization->Login) owner = *repo->Organization->Login;
  else if (repo->Owner) owner = repo->Owner->Login.value_or("");
  auto files = client->ListPullRequestFiles(ctx, owner, repo->Name.value_or(""), pr->Number.value_or(0), {});
  if (!files.ok()) return Errorf("could not list files in the PR: %w", files.error());
  std::vector<std::string> paths;
  for (const github::CommitFile& f : *files) {
    // A removed file is no longer there at the head of the pull request, so there is nothing to
    // read.
    if (f.Status.value_or("") == "removed") continue;
    const std::string name = f.Filename.value_or("");
    if (matchesSomeGlob(name, patterns)) paths.push_back(name);
    else log::Tracef(ctx, "Skipping file %s modified by PR because it does not match any file glob", name);
  }
  return paths;
}

void checkWorker::setLabels(const systems::SystemConfig& system, const std::string& path) const {
  std::string policyType;
  for (const systems::PolicyConfig& p : system.Policies) {
    // There is no break, so the last enforced policy decides. A "kubernetes:v2" system whose last
    // enforced policy has the type "validating" is labelled "kubernetes:v2/validating"; with none
    // enforced the part after the slash is empty.
    if (p.Enforcement.Enforced) policyType = p.Type;
  }
  manager->SetLabels({
      {"source", "git-check"},
      {"system-id", system.Id},
      {"system-type", system.SystemParameters.Type},
      {"policy-type", Sprintf("%s/%s", system.SystemParameters.Type, policyType)},
      {"file", path},
  });
}

Error checkWorker::completeCheck(const Context& ctx, const std::string& name, const std::string& conclusion,
                                 const github::CheckRunOutput& output) const {
  log::Debugf(ctx, "Updating check %s status to complete. Conclusion: %s", name, conclusion);
  github::UpdateCheckRunOptions u = update(name);
  u.Status = kCompleted;
  u.Conclusion = conclusion;
  u.Output = output;
  // Execute ignores this result for a single check but returns it for the overall one.
  return updater->Update(ctx, u);
}

// Does nothing for an empty error. Otherwise the check completes with the conclusion "failure",
// and the value returned tells only whether that report went through.
Error checkWorker::completeErroredCheck(const Context& ctx, const std::string& name, const Error& err) const {
  if (!err) return {};
  log::Debugf(ctx, "Updating check status to failure. Got error: %v", err);
  github::CheckRunOutput output;
  // An error made by NewEventError brings separate texts; any other has a single message, which
  // then fills all three fields.
  if (const EventError* e = As<EventError>(err)) {
    output.Title = e->Title;
    output.Summary = e->Summary;
    output.Text = e->Text;
  } else {
    output.Title = err.Message();
    output.Summary = err.Message();
    output.Text = err.Message();
  }
  github::UpdateCheckRunOptions u = update(name);
  u.Status = kCompleted;
  u.Conclusion = "failure";
  u.Output = std::move(output);
  return updater->Update(ctx, u);
}

// Unlike Execute, this returns the failure itself after reporting it on the overall check, because
// the caller has no directory to go on with.
Result<std::shared_ptr<git::Repository>> checkWorker::Clone(const Context& ctx) {
  github::UpdateCheckRunOptions start = update(kOverallCheck);
  start.Status = kInProgress;
  // Returned without going through fail, as the updater has just shown that it cannot report.
  if (Error err = updater->Update(ctx, start)) return err;
  auto fail = [&](Error err) -> Error {
    (void)completeErroredCheck(ctx, kOverallCheck, err);
    return err;
  };
  // Tested before a token is requested, so none is issued for a clone that cannot happen.
  if (!githubTokenFactory || !pr || !pr->Base || !pr->Base->Repo) {
    return fail(Error::New("cannot clone: no pull request to check"));
  }
  auto installationToken = githubTokenFactory(ctx);
  if (!installationToken.ok()) return fail(installationToken.error());
  // The base repository is cloned, not the head's: GitHub keeps the head of every pull request
  // there as refs/pull/<number>/head, also when it comes from a fork.
  const std::string cloneURL = pr->Base->Repo->CloneURL.value_or("");
  // The form for logs and error texts, which can appear in the check's public output; the full URL
  // goes only into the clone options.
  const std::string shown = git::RedactURL(cloneURL);
  const std::string ref = Sprintf("refs/pull/%d/head", pr->Number.value_or(0));
  log::Tracef(ctx, "cloning repo %s and checking out ref %s", shown, ref);
  git::RepositoryOptions opts;
  opts.URL = cloneURL;
  // GitHub takes an installation token as the password of the user name "x-access-token".
  opts.Auth = std::make_shared<basicAuth>("x-access-token", *installationToken);
  auto cloned = git::NewRepository(ctx, opts);
  if (!cloned.ok()) {
    return fail(NewEventError("Error cloning repository",
                              Sprintf("Reference %s could not be cloned from repo %s", ref, shown), "",
                              cloned.error()));
  }
  if (Error err = (*cloned)->CheckoutRef(ctx, ref)) return fail(err);
  log::Tracef(ctx, "Done cloning repo %s to directory %s", shown, (*cloned)->Directory());
  return *cloned;
}

Result<std::vector<std::string>> filesMatchingGlob(const Context& ctx, const std::string& dir,
                                                   const std::vector<std::string>& patterns) {
  if (Error err = patternsInside(patterns)) return err;
  std::vector<std::string> paths;
  // A file that two patterns match is listed once for each of them, and is then checked and
  // counted as often.
  for (const std::string& pattern : patterns) {
    TARQO_ASSIGN_OR_RETURN(std::vector<std::string> matches, Glob(ctx, dir + "/" + pattern));
    for (std::string& m : matches) {
      std::string_view rel = m;
      // Glob returns paths that include dir, while the callers need them relative: with dir
      // "/work", "/work/a/b.yaml" becomes "/a/b.yaml" here and "a/b.yaml" on the next line.
      if (rel.substr(0, dir.size()) == dir) rel.remove_prefix(dir.size());
      if (!rel.empty() && rel[0] == '/') rel.remove_prefix(1);
      std::string path(rel);
      if (regularFileInside(dir, path)) paths.push_back(std::move(path));
    }
  }
  return paths;
}

bool matchesSomeGlob(const std::string& name, const std::vector<std::string>& patterns) {
  // The first match settles it, so a changed file is listed once however many patterns it fits.
  for (const std::string& p : patterns) {
    auto m = Match(p, name);
    if (m.ok() && *m) return true;
  }
  return false;
}

// Failures outrank warnings and notices. With 3 files, 2 failures and 1 warning the title is "3
// files checked with 2 failures", the conclusion "failure", and the summary has a block for each
// of the two levels.
std::string runCheckResult(github::CheckRunOutput* output, const Annotations& annotations, const Counters& c) {
  output->Annotations = annotations;
  std::string title = Sprintf("%d %s checked", c.checkedFiles, c.checkedFiles == 1 ? "file" : "files");
  std::string summary = "All documents passed policy checks";
  std::string conclusion = "success";
  if (c.failures > 0) {
    title += Sprintf(" with %d failures", c.failures);
    summary = "Found errors in the following files:\n" + pathLines(annotations, "failure");
    conclusion = "failure";
  }
  if (c.warnings > 0) {
    // Lowers only a success; a failure found above must stand. The summary is extended, so without
    // failures it still opens by saying that all documents passed.
    if (conclusion == "success") conclusion = "neutral";
    summary += "\n\nFound monitoring errors in the following files:\n" + pathLines(annotations, "warning");
  }
  if (c.notices > 0) {
    if (conclusion == "success") conclusion = "neutral";
    summary += "\n\nFound advice errors in the following files:\n" + pathLines(annotations, "notice");
  }
  output->Title = std::move(title);
  output->Summary = std::move(summary);
  // Left unset here, whereas the summary of all checks sets an empty text.
  output->Text.reset();
  return conclusion;
}

// Works from the annotation levels in the stored outputs, not from the conclusions reported
// earlier. A check with both failures and warnings is in both lists, so one clean check and one
// such check read "1 successful check, 1 had warnings, 1 failed".
std::pair<std::string, github::CheckRunOutput> summarizeChecks(
    const std::map<std::string, github::CheckRunOutput>& results) {
  std::vector<std::string> failed, warned, succeeded;
  for (const auto& [name, o] : results) {
    bool failure = hasLevel(o, {"failure"});
    bool neutral = hasLevel(o, {"warning", "notice"});
    if (failure) failed.push_back(name);
    if (neutral) warned.push_back(name);
    if (!failure && !neutral) succeeded.push_back(name);
  }
  std::string title = Sprintf("%d successful check", succeeded.size());
  if (succeeded.size() != 1) title += "s";
  std::string conclusion = "success";
  if (!warned.empty()) {
    title += Sprintf(", %d had warnings", warned.size());
    conclusion = "neutral";
  }
  // Comes after the warnings so that "failure" replaces "neutral".
  if (!failed.empty()) {
    title += Sprintf(", %d failed", failed.size());
    conclusion = "failure";
  }
  std::string summary;
  auto block = [&](const char* head, const std::vector<std::string>& names) {
    // An empty list gets no heading either.
    if (names.empty()) return;
    summary += head;
    for (const std::string& n : names) summary += Sprintf(" * %s\n", n);
    summary += "\n";
  };
  block("Successful checks:\n", succeeded);
  block("Checks with warnings:\n", warned);
  block("Failed checks:\n", failed);
  github::CheckRunOutput output;
  output.Title = std::move(title);
  output.Summary = std::move(summary);
  output.Text = "";
  return {conclusion, std::move(output)};
}

// The tests run from the outside in: the file can be read, holds a document, is valid YAML,
// repeats no key, fits the expected fields and leaves the overall check's name free. Each failure
// is an EventError, so the check shows a title and advice rather than a bare message.
Result<TarqoChecksSpec> readTarqoFile(const std::string& dir, std::vector<std::string>* unknownKeys) {
  const std::string path = CleanPath(dir + "/" + kChecksFile);
  auto text = ReadRegularFile(path);
  // Any failure to read gives this answer, not just a missing file; the actual reason goes into
  // the text.
  if (!text.ok()) {
    return NewEventError(Sprintf("No %s file", kChecksFile),
                         Sprintf("Unable to find a file named '%s' at the root of the directory. This check requires "
                                 "that file to describe what policy checks to run.",
                                 kChecksFile),
                         text.error().Message());
  }
  auto malformed = [](const Error& err) {
    return NewEventError(Sprintf("Malformed %s file", kChecksFile),
                         Sprintf("Unable to parse the %s file. This file must be valid yaml.", kChecksFile),
                         err.Message());
  };
  // A file of blanks and comments is refused here as malformed instead of being taken for a file
  // without checks.
  if (noDocument(*text)) return malformed(Error::New("EOF"));
  std::vector<yaml::RepeatedKey> repeats;
  yaml::ReadOptions options;
  // Repeated keys are collected with their lines, which the decoded document could no longer show.
  options.repeatedKeys = &repeats;
  auto doc = yaml::Parse(*text, options);
  if (!doc.ok()) return malformed(doc.error());
  // A name given twice would keep only the later check, and a check named
  // like the overall one would hide behind it: both are refused, named.
  if (!repeats.empty()) {
    // Only the first repeat is reported; others come up once it has been corrected.
    const yaml::RepeatedKey& r = repeats.front();
    // A key "lint" repeated under "checks" reads: the check "lint". At the top level it reads: the
    // key "lint". Deeper down the path of the enclosing object is added.
    std::string what = r.path == "checks" ? Sprintf("the check %q", r.key)
                       : r.path.empty()   ? Sprintf("the key %q", r.key)
                                          : Sprintf("the key %q of %s", r.key, r.path);
    return NewEventError(Sprintf("Malformed %s file", kChecksFile),
                         Sprintf("The %s file defines %s twice (lines %d and %d). Give each a name of its own.",
                                 kChecksFile, what, r.firstLine, r.line),
                         "");
  }
  TarqoChecksSpec spec;
  if (Error err = json::Unmarshal(*doc, &spec)) return malformed(json::MismatchInWords(err, "the file"));
  if (spec.Checks.contains(kOverallCheck)) {
    return NewEventError(Sprintf("Malformed %s file", kChecksFile),
                         Sprintf("The %s file names a check %q, which is the name of the summary of all checks. "
                                 "Give the check another name.",
                                 kChecksFile, kOverallCheck),
                         "");
  }
  // Reached only for an accepted file, so after an error the caller's list is as it was. Names are
  // appended to whatever the list already holds.
  if (unknownKeys && doc->IsObject()) {
    for (const std::string& key : doc->AsObject().Names()) {
      if (key != "checks") unknownKeys->push_back(key);
    }
  }
  return spec;
}

}  // namespace tarqo::worker
