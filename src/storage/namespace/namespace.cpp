/*
 * Gives log names and revisions their textual forms and reads the catalog at the revision a
 * namespace stands at. CatalogSnapshot finds the catalog's sequence in that revision and begins a
 * transaction placed there. RemoveDraftFromPath stands apart: it works on path text alone, steered
 * by a feature flag.
 */
#include "storage/namespace/namespace.h"

#include <algorithm>

#include "features/table.h"
#include "json/record.h"
#include "utils/time/clock.h"

namespace tarqo::ns {

TARQO_JSON_DEFINE_FIELDS(RevisionHolder, {"revisions", &T::Revisions, json::OmitEmpty},
                         {"ref", &T::Ref, json::OmitEmpty}, {"time", &T::Time, json::OmitEmpty});

const std::string& CatalogLog() {
  // Allocated once and not freed, so the reference stays valid while other static objects are
  // destroyed at exit.
  static const auto* name = new std::string(escape("sys/catalog"));
  return *name;
}

int64_t Revision::Sequence(std::string_view log) const {
  for (const LogSeq& e : *this) {
    if (e.Log == log) return e.Seq;
  }
  return -1;
}

Revision Revision::Exclude(std::string_view log) const {
  Revision out;
  for (const LogSeq& e : *this) {
    if (e.Log != log) out.push_back(e);
  }
  return out;
}

namespace {

std::string Base64URL(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Without the uint8_t casts a byte above 127 could sign-extend and spoil the higher bits.
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One leftover byte gives two characters and two give three: the two bytes of [] become W10.
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(in[i + 1])) << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

}  // namespace

std::string Revision::String() const {
  std::map<std::string, int64_t> seqs;
  std::vector<std::string> names;
  for (const LogSeq& e : *this) {
    // A later element overwrites the sequence but names keeps both mentions, so a 1, a 3 is
    // encoded as a 3, a 3.
    seqs[e.Log] = e.Seq;
    names.push_back(e.Log);
  }
  std::sort(names.begin(), names.end());
  std::vector<LogSeq> list;
  for (const std::string& n : names) list.push_back(LogSeq{n, seqs[n]});
  return Base64URL(json::Encode(list).value_or("[]"));
}

Error NewNotFoundError(const std::string& log) {
  return Error::WithPayload(Sprintf("log %s not found", log), NotFoundError{log});
}

std::string escape(std::string_view log) {
  std::string out;
  for (char c : log) {
    if (c == '~') out += "~0";
    else out.push_back(c);
  }
  std::string res;
  // Tildes must be escaped first: in the other order @ would become ~2 and then ~02.
  for (char c : out) {
    if (c == '@') res += "~2";
    else res.push_back(c);
  }
  return res;
}

Result<commitlog::LogSnapshot> CatalogSnapshot(const Context& ctx, Namespace& ns) {
  // A missing catalog gives -1, which is still passed as a named position; leaving the name out
  // would read the head instead.
  int64_t seq = ns.Revision().Sequence(CatalogLog());
  auto tx = ns.Registry()->Begin(ns.Tenant(), commitlog::RevisionHolder{{{CatalogLog(), seq}}, "", std::nullopt});
  if (!tx.ok()) return tx.error();
  return (*tx)->Snapshot(ctx, CatalogLog(), time::Now());
}

std::string RemoveDraftFromPath(const Context& ctx, std::string_view path) {
  size_t slash = path.rfind('/');
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view last = path.substr(start);
  if (last.find('.') == std::string_view::npos) return std::string(path);
  std::string head(path.substr(0, start));
  // With the flag on, rules.rego becomes rules; with it off, only a trailing .placeholder is
  // removed.
  if (features::ENABLE_LEGACY_DRAFTS().V(ctx)) return head + std::string(last.substr(0, last.rfind('.')));
  constexpr std::string_view kPlaceholder = ".placeholder";
  if (last.ends_with(kPlaceholder)) return head + std::string(last.substr(0, last.size() - kPlaceholder.size()));
  return std::string(path);
}

}  // namespace tarqo::ns
