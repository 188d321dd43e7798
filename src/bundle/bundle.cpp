#include "bundle/bundle.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "crypto/signature.h"
#include "json/decode.h"
#include "json/record.h"
#include "json/snapshot.h"
#include "json/write_parallel.h"
#include "utils/gzip/gzip.h"
#include "utils/tar/tar.h"
#include "utils/sprintf.h"

namespace tarqo::bundle {

TARQO_JSON_DEFINE_FIELDS(WasmResolver,
                         {"entrypoint", &T::entrypoint, json::OmitEmpty},
                         {"module", &T::module, json::OmitEmpty});
TARQO_JSON_DEFINE_FIELDS(Manifest,
                         {"rego_version", &T::rego_version, json::OmitEmpty},
                         {"revision", &T::revision, json::OmitEmpty},
                         {"roots", &T::roots},
                         {"wasm", &T::wasm, json::OmitEmpty},
                         {"metadata", &T::metadata, json::OmitEmpty});
TARQO_JSON_DEFINE_FIELDS(PatchOperation, {"op", &T::op}, {"path", &T::path}, {"value", &T::value});
TARQO_JSON_DEFINE_FIELDS(Patch, {"data", &T::data, json::OmitEmpty});

std::string String(Kind k) {
  switch (k) {
    case Kind::Plain:
      return "Plain";
    case Kind::BJson:
      return "BJson";
  }
  return "Kind(" + std::to_string(static_cast<uint32_t>(k)) + ")";
}

Error CountingWriter::Write(std::string_view data) {
  Error err = dest_->Write(data);
  if (!err) BytesWritten += static_cast<int64_t>(data.size());
  return err;
}

const QueryParameter& KindParameter() {
  static const QueryParameter* p = new QueryParameter{
      "kind", "Kind of a bundle", "string", "csv", false, "Plain", {"Plain", "BJson"}};
  return *p;
}

namespace {

// The segments of a node path: one leading "/" dropped, "" is the root. Empty
// segments, "." and ".." are refused so that no member name climbs out of
// the directory the archive is unpacked into; a NUL byte, which no tar
// header can hold, is refused too.
Result<std::vector<std::string>> Segments(std::string_view path) {
  std::vector<std::string> out;
  std::string_view p = path;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (p.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos) {
      return Errorf("invalid bundle path %q", path);
    }
    out.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The path without its last segment; "." for a single segment.
std::string ParentPath(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? "." : name.substr(0, slash);
}

// The member name of a data document in a folder (a path join).
std::string DataName(const std::string& dir) {
  if (dir.empty() || dir == ".") return "data.json";
  return dir + "/data.json";
}

// Visits a node, then its children in name order; the first error ends the walk.
Error Walk(const Namespace& n, const std::function<Error(const Namespace&)>& visit) {
  TARQO_RETURN_IF_ERROR(visit(n));
  for (const auto& [_, child] : n.entries) TARQO_RETURN_IF_ERROR(Walk(*child, visit));
  return Error();
}

void ForEachNode(const Namespace* n, const std::function<void(const Namespace&)>& visit) {
  if (n == nullptr) return;
  (void)Walk(*n, [&](const Namespace& node) {
    visit(node);
    return Error();
  });
}

json::Json OrNull(const json::Json& v) { return v ? v : json::Null(); }

// Closes the way to the destination after a failure, so that releasing the
// gzip writer cannot write its trailer.
class Gate : public Writer {
 public:
  explicit Gate(Writer* dest) : dest_(dest) {}
  Error Write(std::string_view data) override {
    if (closed) return Error::New("bundle: write after a failure");
    return dest_->Write(data);
  }
  bool closed = false;

 private:
  Writer* dest_;
};

// The bytes of one member: borrowed from the tree or made for it.
struct Member {
  std::string name;
  std::string owned;
  std::optional<std::string_view> borrowed;
  bool present = false;

  std::string_view Bytes() const { return borrowed ? *borrowed : std::string_view(owned); }
};

class ArchiveWriter {
 public:
  explicit ArchiveWriter(Writer& w) : counting_(&w), gate_(&counting_) {
    auto [gz, release] = gzip::GetWriterLevel(gate_, gzip::DefaultCompression);
    gz_ = gz;
    release_ = std::move(release);
    tar_.emplace(gz_);
    sha_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha_, EVP_sha256(), nullptr);
  }
  ~ArchiveWriter() {
    Abandon();
    EVP_MD_CTX_free(sha_);
  }
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Writes a member, fed to the digest when asked. A name that readers
  // cannot take (none at all: a file at the tree's root; or one holding NUL)
  // fails the write rather than leave every agent a bundle it refuses.
  Error Add(const std::string& name, std::string_view data, bool digest) {
    if (name.empty() || name.find('\0') != std::string::npos) {
      return Errorf("bundle: invalid member name %q", name);
    }
    TARQO_RETURN_IF_ERROR(writeTarHeaders(name, static_cast<int64_t>(data.size())));
    if (!digest) return tar_->Data(data);
    // A large member is digested while it is compressed.
    if (data.size() < kDigestAside) {
      Digest(name, data);
      return tar_->Data(data);
    }
    std::jthread aside([&] { Digest(name, data); });  // joined on return
    return tar_->Data(data);
  }

  void Digest(std::string_view name, std::string_view data) {
    EVP_DigestUpdate(sha_, name.data(), name.size());
    EVP_DigestUpdate(sha_, data.data(), data.size());
  }

  // Ends the tar and gzip streams; the digest as hex.
  Result<std::string> Finish() {
    TARQO_RETURN_IF_ERROR(tar_->Close());
    finished_ = true;
    if (Error err = release_()) return err;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(sha_, md, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; i++) {
      out.push_back(hex[md[i] >> 4]);
      out.push_back(hex[md[i] & 15]);
    }
    return out;
  }

  // After a failure: nothing more reaches the destination (no tar or gzip
  // ending), and the gzip writer goes back to its pool.
  void Abandon() {
    if (finished_) return;
    finished_ = true;
    gate_.closed = true;
    (void)release_();
  }

  int64_t Written() const { return counting_.BytesWritten; }

 private:
  static constexpr size_t kDigestAside = size_t(1) << 20;

  // The directory members on the way to a member (each once per archive),
  // then the member's own header under its name as given.
  Error writeTarHeaders(const std::string& name, int64_t size) {
    std::string_view rest = name;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    for (size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/', slash + 1)) {
      std::string dir(rest.substr(0, slash));
      if (dirs_.insert(dir).second) TARQO_RETURN_IF_ERROR(tar_->Header(dir, true, 0));
    }
    return tar_->Header(name, false, size);
  }

  CountingWriter counting_;
  Gate gate_;
  gzip::GzipWriter* gz_ = nullptr;
  gzip::Release release_;
  std::optional<tar::TarWriter> tar_;
  EVP_MD_CTX* sha_ = nullptr;
  std::set<std::string> dirs_;
  bool finished_ = false;
};

Result<std::string> SnapshotBytes(const json::Json& v) { return json::Marshal(OrNull(v)); }

// The text of a data document; a large one is written on a few threads.
std::string DocumentText(const json::Json& v) {
  static const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  return json::MarshalJSONParallel(OrNull(v), threads);
}

// The member a node's content makes, in the given kind.
Result<Member> ContentMember(const Namespace& n, Kind kind) {
  Member m;
  m.present = true;
  if (const auto* bytes = std::get_if<std::string>(&n.content)) {
    m.name = n.name;
    m.borrowed = *bytes;
    return m;
  }
  if (const auto* blob = std::get_if<json::Blob>(&n.content)) {
    m.name = n.name;
    m.borrowed = blob->Value();
    return m;
  }
  if (n.policy) return Errorf("bundle: policy %q holds no text", n.name);
  if (const auto* doc = std::get_if<json::Json>(&n.content)) {
    m.name = DataName(n.name);
    if (kind == Kind::BJson) {
      TARQO_ASSIGN_OR_RETURN(m.owned, SnapshotBytes(*doc));
    } else {
      m.owned = DocumentText(*doc);
    }
  } else if (const auto* df = std::get_if<DataFile>(&n.content)) {
    if (df->Content) {
      m.name = n.name;
      if (kind == Kind::Plain) {
        m.borrowed = *df->Content;
        return m;
      }
      TARQO_ASSIGN_OR_RETURN(json::Json decoded, json::DecodeText(*df->Content));
      TARQO_ASSIGN_OR_RETURN(m.owned, SnapshotBytes(decoded));
    } else {
      m.name = DataName(ParentPath(n.name));
      if (kind == Kind::BJson) {
        TARQO_ASSIGN_OR_RETURN(m.owned, SnapshotBytes(df->Value));
      } else {
        m.owned = DocumentText(df->Value);
      }
    }
  } else if (const auto* plain = std::get_if<PlainValue>(&n.content)) {
    m.name = DataName(n.name);
    if (kind == Kind::BJson) {
      TARQO_ASSIGN_OR_RETURN(m.owned, SnapshotBytes(plain->Value));
    } else {
      TARQO_ASSIGN_OR_RETURN(m.owned, json::Encode(OrNull(plain->Value)));
    }
  } else {
    m.present = false;
  }
  return m;
}

}  // namespace

Bundle::Bundle() = default;
Bundle::~Bundle() = default;
Bundle::Bundle(Bundle&&) noexcept = default;
Bundle& Bundle::operator=(Bundle&&) noexcept = default;

Result<Namespace*> Bundle::NamespaceAt(std::string_view path) {
  TARQO_ASSIGN_OR_RETURN(std::vector<std::string> segs, Segments(path));
  if (!tree_) tree_ = std::make_unique<Namespace>();
  Namespace* n = tree_.get();
  for (const std::string& seg : segs) {
    // A node on the way to a deeper one is a directory.
    n->content = std::monostate();
    n->parsed.reset();
    n->policy = false;
    auto& child = n->entries[seg];
    if (!child) {
      child = std::make_unique<Namespace>();
      child->name = n->name.empty() ? seg : n->name + "/" + seg;
    }
    n = child.get();
  }
  return n;
}

Error Bundle::SetContent(std::string_view path, Content value) {
  TARQO_ASSIGN_OR_RETURN(Namespace * n, NamespaceAt(path));
  n->content = std::move(value);
  n->parsed.reset();
  n->entries.clear();
  return Error();
}

Error Bundle::SetPolicy(std::string_view path, std::string text, std::shared_ptr<const rego::Module> parsed) {
  TARQO_ASSIGN_OR_RETURN(Namespace * n, NamespaceAt(path));
  n->content = std::move(text);
  n->policy = true;
  n->parsed = std::move(parsed);
  n->entries.clear();
  return Error();
}

std::string Bundle::Type() const { return patch.empty() ? "snapshot" : "delta"; }

void Bundle::Finalize() {
  std::vector<std::string> roots;
  ForEachNode(tree_.get(), [&](const Namespace& n) {
    if (!n.root) return;
    if (std::holds_alternative<DataFile>(n.content) && !n.isPolicy()) {
      roots.push_back(ParentPath(n.name));
    } else {
      roots.push_back(n.name);
    }
  });
  if (roots.empty()) {
    manifest.roots = ComputeRoots();
    return;
  }
  std::sort(roots.begin(), roots.end());
  manifest.roots = std::move(roots);
}

std::vector<std::string> Bundle::ComputeRoots() const {
  std::vector<std::string> paths;
  ForEachNode(tree_.get(), [&](const Namespace& n) {
    if (!n.isContent()) return;
    if (n.isPolicy() || std::holds_alternative<DataFile>(n.content)) {
      paths.push_back(ParentPath(n.name));
    } else {
      paths.push_back(n.name);
    }
  });
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> roots;
  for (const std::string& p : paths) {
    if (!roots.empty()) {
      std::string prefix = roots.back() + "/";
      if ((p + "/").compare(0, prefix.size(), prefix) == 0) continue;
    }
    roots.push_back(p);
  }
  return roots;
}

WriteResult Bundle::WriteWithPolicyDigestTo(Writer& w, bool finalize, Kind k) {
  ArchiveWriter out(w);
  auto fail = [&](Error err) {
    out.Abandon();
    return WriteResult{"", out.Written(), std::move(err)};
  };

  const bool snapshot = Type() == "snapshot";
  if (snapshot && finalize) Finalize();

  auto manifestText = json::Encode(manifest);
  if (!manifestText.ok()) return fail(manifestText.error());
  if (Error err = out.Add(".manifest", *manifestText, false)) return fail(err);
  // Only the roots and the wasm resolvers define the policy.
  Manifest cleared = manifest;
  cleared.rego_version.reset();
  cleared.revision.clear();
  cleared.metadata = json::Object();
  auto clearedText = json::Encode(cleared);
  if (!clearedText.ok()) return fail(clearedText.error());
  out.Digest(".manifest", *clearedText);

  if (snapshot) {
    Error err;
    if (tree_) {
      err = Walk(*tree_, [&](const Namespace& n) -> Error {
        TARQO_ASSIGN_OR_RETURN(Member m, ContentMember(n, k));
        if (m.present) TARQO_RETURN_IF_ERROR(out.Add(m.name, m.Bytes(), true));
        if (n.root && n.signature && (!n.signature->JWS.empty() || n.signature->Filtered)) {
          TARQO_ASSIGN_OR_RETURN(std::string sig, json::Encode(*n.signature));
          TARQO_RETURN_IF_ERROR(out.Add(n.name + "/.signature", sig, true));
        }
        return Error();
      });
    }
    if (err) return fail(err);
    if (!wasm.empty()) {
      if (Error e = out.Add("/policy.wasm", wasm, false)) return fail(e);
    }
    if (!signatures.empty()) {
      json::Array list = json::NewArraySlice();
      for (const std::string& s : signatures) list.Append(json::String(s));
      auto text = json::Encode(json::NewObject({{"signatures", list}}));
      if (!text.ok()) return fail(text.error());
      if (Error e = out.Add(".signatures.json", *text, false)) return fail(e);
    }
  } else {
    auto text = json::Encode(Patch{patch});
    if (!text.ok()) return fail(text.error());
    if (Error e = out.Add("patch.json", *text, true)) return fail(e);
  }

  auto digest = out.Finish();
  if (!digest.ok()) return fail(digest.error());
  return WriteResult{*digest, out.Written(), Error()};
}

std::pair<int64_t, Error> Bundle::WriteTo(Writer& w) {
  WriteResult r = WriteWithPolicyDigestTo(w, true, kind);
  return {r.written, r.err};
}

}  // namespace tarqo::bundle
