/*
 * Holds revisions as two optional maps keyed by name and turns them into JSON and a compact text
 * form. Copies, filtered versions and merges go through two small helpers and give new values,
 * leaving their inputs as they were. Absent and empty are distinct states, and the helpers treat
 * them differently.
 */
#include "eval/revision.h"

#include <algorithm>

#include "json/value.h"
#include "nethttp/curl_transport.h"

namespace tarqo::eval {

namespace {

template <class M, class F>
std::optional<M> Keep(const std::optional<M>& m, const F& keep) {
  // An absent map comes back present and empty, so a filtered revision prints ns1 as an empty
  // object and not as null.
  if (!m) return M();
  M out;
  for (const auto& [k, v] : *m)
    if (keep(k)) out.emplace(k, v);
  return out;
}

template <class M>
std::optional<M> MergeMaps(const std::optional<M>& a, const std::optional<M>& b) {
  if (!a) return b;
  if (!b) return a;
  M out = *a;
  // On a shared key b wins, so Merge lets the other revision override this one.
  for (const auto& [k, v] : *b) out[k] = v;
  return out;
}

}  // namespace

std::string Revision::JSON() const {
  std::vector<std::pair<std::string, json::File>> members;
  if (Ns1) {
    std::vector<std::pair<std::string, json::File>> ns1;
    for (const auto& [k, v] : *Ns1) ns1.emplace_back(k, json::Float(v));
    members.emplace_back("ns1", json::NewObject(std::move(ns1)));
  } else {
    members.emplace_back("ns1", json::Null());
  }
  // ns2 is left out when absent or empty, while ns1 always appears.
  if (Ns2 && !Ns2->empty()) {
    std::vector<std::pair<std::string, json::File>> ns2;
    for (const auto& [k, v] : *Ns2) ns2.emplace_back(k, json::String(v));
    members.emplace_back("ns2", json::NewObject(std::move(ns2)));
  }
  return json::NewObject(std::move(members)).MarshalJSON();
}

std::string Revision::String() const {
  std::string b = nethttp::Base64Encode(JSON());
  while (!b.empty() && b.back() == '=') b.pop_back();
  // Together with the stripped padding this gives the URL-safe base64 alphabet, so the text fits
  // in a path or query unescaped.
  std::replace(b.begin(), b.end(), '+', '-');
  std::replace(b.begin(), b.end(), '/', '_');
  return b;
}

Revision Revision::Copy() const {
  auto all = [](const std::string&) { return true; };
  return Revision{Keep(Ns1, all), Keep(Ns2, all)};
}

Revision Revision::Exclude(const std::vector<std::string>& names) const {
  auto keep = [&](const std::string& k) { return std::find(names.begin(), names.end(), k) == names.end(); };
  return Revision{Keep(Ns1, keep), Keep(Ns2, keep)};
}

Revision Revision::Filter(const std::function<bool(const std::string&)>& keep) const {
  return Revision{Keep(Ns1, keep), Keep(Ns2, keep)};
}

Revision Revision::Merge(const Revision& other) const {
  return Revision{MergeMaps(Ns1, other.Ns1), MergeMaps(Ns2, other.Ns2)};
}

ns::Revision Revision::NamespaceRevision() const {
  ns::Revision out;
  if (Ns1)
    for (const auto& [log, seq] : *Ns1) out.push_back(ns::LogSeq{log, seq});  // a map is in byte order
  return out;
}

bool Revision::Empty() const { return (!Ns1 || Ns1->empty()) && (!Ns2 || Ns2->empty()); }

}  // namespace tarqo::eval
