// A fake Kubernetes API server on 127.0.0.1 (cpp-httplib, a free port, plain
// or TLS with a CA made at start): discovery, objects with resource versions,
// lists and watches (plain JSON, or meta.k8s.io/v1 Tables when the client asks
// for them, as kubectl does), pod logs, scripted Status answers and watch
// streams, and a log of every request.
//
// The built-in fixture: version 1.29+; groups core v1, apps/v1,
// events.k8s.io/v1 and metrics.k8s.io/v1beta1; namespaces default and
// tarqo-orrim; node a; pod web-1 (container app) in default; in tarqo-orrim
// the Deployment orrim, the Service orrim, the ConfigMap orrim-config, the
// pod orrim-5d8f7c9b4-x2x7q (containers orrim and proxy) and two events.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/service.h"

namespace tarqo::fakes {

struct KubeResource {
  std::string group;
  std::string version;
  std::string name;  // plural
  std::string kind;
  bool namespaced = true;
  std::vector<std::string> verbs;  // empty: every verb
  std::vector<std::string> shortNames;
};

// One step of a scripted watch stream.
struct WatchStep {
  enum Kind { Event, Expired, End, Silence, Cut } kind = End;
  std::string type;
  std::string objectJSON;

  // An event of the type with the object.
  static WatchStep Ev(std::string type, std::string objectJSON) { return {Event, std::move(type), std::move(objectJSON)}; }
  // An "ERROR" event with a 410 Expired Status.
  static WatchStep Gone() { return {Expired, "", ""}; }
  // The server ends the stream.
  static WatchStep Close() { return {End, "", ""}; }
  // Nothing more is sent; the stream stays open until the client leaves.
  static WatchStep Quiet() { return {Silence, "", ""}; }
  // Half of the event's text, then the connection is dropped.
  static WatchStep CutInside(std::string type, std::string objectJSON) {
    return {Cut, std::move(type), std::move(objectJSON)};
  }
};

class FakeKubeAPIServer {
 public:
  struct Options {
    bool tls = false;
    // Start with the built-in objects (discovery is always built in).
    bool fixture = true;
  };
  FakeKubeAPIServer();
  explicit FakeKubeAPIServer(Options options);
  ~FakeKubeAPIServer();
  FakeKubeAPIServer(const FakeKubeAPIServer&) = delete;
  FakeKubeAPIServer& operator=(const FakeKubeAPIServer&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>" or "https://...".
  std::string URL() const;
  // The CA of the TLS variant (PEM), empty otherwise.
  std::string CAPEM() const;
  // A kube configuration (YAML) with one context "fake" for this server,
  // with the CA of the TLS variant and the token when one is given.
  std::string KubeConfigYAML(const std::string& token = "") const;

  void AddResource(KubeResource r);
  void SetVersion(const std::string& major, const std::string& minor, const std::string& gitVersion);

  // Stores an object (its apiVersion and kind name the resource), as "ADDED"
  // or "MODIFIED", and gives its new resource version.
  std::string Put(const std::string& objectJSON);
  // Removes an object ("DELETED"); false when it was not there.
  bool Delete(const std::string& apiVersion, const std::string& kind, const std::string& ns, const std::string& name);
  // Makes every version before the current one too old: watches from them get a 410 "ERROR" event.
  void Compact();
  // The current resource version.
  std::string ResourceVersion() const;
  void SetLog(const std::string& ns, const std::string& pod, const std::string& container, std::string text);

  // The next `times` requests (-1: all) of the method to the path are answered
  // with a Status of the code. `watch` limits it to watch requests (true) or to
  // the others (false).
  void ScriptStatus(const std::string& method, const std::string& path, int code, int times = -1,
                    std::optional<bool> watch = std::nullopt, std::string message = "");
  // The next `times` requests (-1: all) of the method to the path that are
  // not watches get the reply in place of the server's own answer (a
  // Reply::Streamed one sends its headers and then its chunks, as slowly
  // as it says).
  void ScriptReply(const std::string& method, const std::string& path, Reply reply, int times = -1);
  // The next watch request to the path is answered with the steps (after the
  // steps the stream ends unless the last one is Quiet). Scripts queue up.
  void ScriptWatch(const std::string& path, std::vector<WatchStep> steps);
  // Requests without "Authorization: Bearer <token>" get 401.
  void RequireToken(std::string token);
  // Watches end after at most this many seconds (the server's own time-out).
  void SetWatchTimeoutCap(int seconds);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& method, const std::string& path) const;
  void ClearRequests();
  // Loads *.json objects (or lists) of dir in place of the built-in objects,
  // and logs/<ns>/<pod>/<container>.log; false with a message on failure.
  bool LoadFixtures(const std::string& dir, std::string* error);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarqo::fakes
