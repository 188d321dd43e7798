/*
 * Computes digests of JSON-like values and of file trees, with a FilterTree supplying ready-made
 * digests for the parts to leave out. HashTree walks directories and hands a file to HashValue,
 * which walks the value inside; both step down the FilterTree by the same names as they go. A
 * nested part enters its parent's hash as raw digest bytes. Hash contexts come from a per-thread
 * pool, since the recursion keeps one open per level.
 */
#include "crypto/digest.h"

#include <openssl/evp.h>

#include <algorithm>

#include "json/record.h"
#include "rego/builtins/crypto_util.h"
#include "utils/sprintf.h"

namespace tarqo::crypto {

namespace {

// Bytes as standard base64 with padding, as Go writes a byte slice.
struct BytesCodec {
  static bool IsEmpty(const std::string& b) { return b.empty(); }
  static Result<json::Json> ToJson(const std::string& b) {
    return json::String(rego::cryptoutil::Base64Encode(b, rego::cryptoutil::B64::Std));
  }
  // JSON null gives an empty digest, which the rest of this code reads as no digest. A value that
  // is neither null nor a string is an error.
  static Error FromJson(const json::Json& v, std::string& b) {
    if (v.IsNull()) {
      b.clear();
      return {};
    }
    if (!v.IsString()) return Errorf("json: cannot unmarshal %s into Go value of type []uint8", json::detail::JsonKindText(v));
    TARQO_ASSIGN_OR_RETURN(b, rego::cryptoutil::Base64Decode(v.Text(), rego::cryptoutil::B64::Std));
    return {};
  }
};

using Nodes = std::optional<std::map<std::string, std::shared_ptr<FilterTree>>>;

// A node map is left out when it has no entries, as Go leaves out an empty map.
struct NodesCodec {
  static bool IsEmpty(const Nodes& n) { return !n || n->empty(); }
  static Result<std::string> Marshal(const Nodes& n) { return json::Encode(n); }
  static Result<json::Json> ToJson(const Nodes& n) { return json::New(n); }
  static Error FromJson(const json::Json& v, Nodes& n) { return json::Unmarshal(v, &n); }
};

}  // namespace

using json::OmitEmpty;

TARQO_JSON_DEFINE_FIELDS(FilterTree,
                         {"digest", &T::Digest, OmitEmpty, BytesCodec{}},
                         {"nodes", &T::Nodes, OmitEmpty, NodesCodec{}});

// Looks at whether Nodes is present, not at its size: an empty map that is present makes the tree
// non-empty here, while Equal treats it like an absent one.
bool IsEmpty(const FilterTree* t) { return !t || (t->Digest.empty() && !t->Nodes); }

bool Equal(const FilterTree* a, const FilterTree* b) {
  // Two null trees are equal; a null tree never equals one that exists, even an empty one.
  if (!a || !b) return a == b;
  if (a->Digest != b->Digest) return false;
  size_t na = a->Nodes ? a->Nodes->size() : 0, nb = b->Nodes ? b->Nodes->size() : 0;
  if (na != nb) return false;
  // Both counts are zero here, and Nodes may be absent on either side, so returning now keeps the
  // loop from dereferencing it.
  if (!na) return true;
  for (const auto& [name, child] : *a->Nodes) {
    // With equal sizes and unique names, finding each name of a in b is enough to show that the
    // name sets match.
    auto it = b->Nodes->find(name);
    if (it == b->Nodes->end() || !Equal(child.get(), it->second.get())) return false;
  }
  return true;
}

// An empty path sets the digest on t itself. Nodes already on the way are kept, and so are the
// children of the final node; only its digest is replaced.
void Insert(FilterTree& t, const std::vector<std::string>& path, std::string digest) {
  FilterTree* cur = &t;
  for (const std::string& name : path) {
    if (!cur->Nodes) cur->Nodes.emplace();
    auto& child = (*cur->Nodes)[name];
    if (!child) child = std::make_shared<FilterTree>();
    cur = child.get();
  }
  cur->Digest = std::move(digest);
}

// Accepts null and returns null for an unknown name, so calls can be chained down a path and the
// hash functions can pass the result on without a check.
const FilterTree* Get(const FilterTree* t, const std::string& name) {
  if (!t || !t->Nodes) return nullptr;
  auto it = t->Nodes->find(name);
  return it == t->Nodes->end() ? nullptr : it->second.get();
}

std::vector<std::string> Names(const FilterTree* t) {
  std::vector<std::string> out;
  if (t && t->Nodes) {
    for (const auto& [name, _] : *t->Nodes) out.push_back(name);
  }
  return out;
}

namespace {
// Needs a non-null t. A null child prints as an empty pair of braces.
void PrettyLines(const FilterTree* t, int depth, std::vector<std::string>& lines) {
  std::string pad(2 * depth, ' ');
  if (!t->Digest.empty()) {
    static const char* hex = "0123456789abcdef";
    std::string h;
    // The high half of the byte comes first: 0x2f gives '2' from the shift and 'f' from the mask.
    for (unsigned char c : t->Digest) h += {hex[c >> 4], hex[c & 15]};
    lines.push_back(pad + "digest: " + h);
  }
  if (t->Nodes) {
    for (const auto& [name, child] : *t->Nodes) {
      lines.push_back(pad + name + ": {");
      if (child) PrettyLines(child.get(), depth + 1, lines);
      lines.push_back(pad + "}");
    }
  }
}
}  // namespace

std::string Pretty(const FilterTree* t) {
  std::vector<std::string> lines{"{"};
  if (t) PrettyLines(t, 1, lines);
  lines.push_back("}");
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) out += (i ? "\n" : "") + lines[i];
  return out;
}

namespace {

// The hash functions, fetched once: an implicit fetch on every
// initialisation costs more than hashing a short value.
const EVP_MD* Md(HashKind h) {
  static const EVP_MD* md[3] = {EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_fetch(nullptr, "SHA384", nullptr),
                                EVP_MD_fetch(nullptr, "SHA512", nullptr)};
  // The enum value is the index, so the order of HashKind must match the order of the array above.
  return md[static_cast<int>(h)];
}

// Hash contexts of this thread that are not in use, kept for reuse.
struct ContextPool {
  std::vector<EVP_MD_CTX*> free;
  ~ContextPool() {
    for (EVP_MD_CTX* c : free) EVP_MD_CTX_free(c);
  }
};
// Being per thread, the pool needs no lock, but a State must be destroyed on the thread that made
// it.
thread_local ContextPool pool;

// A fresh hash state of the chosen function.
class State {
 public:
  explicit State(HashKind h) {
    if (pool.free.empty()) {
      ctx_ = EVP_MD_CTX_new();
    } else {
      ctx_ = pool.free.back();
      pool.free.pop_back();
    }
    // Initialising again discards whatever a reused context held, including a hash left unfinished
    // by an early error return.
    EVP_DigestInit_ex(ctx_, Md(h), nullptr);
  }
  // Returns the context to the pool instead of freeing it; copying is disabled so that it cannot
  // go back twice.
  ~State() { pool.free.push_back(ctx_); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  void Write(std::string_view b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  // Finishes the hash, so it is called once, after the last Write. The result is raw bytes, 32 of
  // them for SHA256, not hex.
  std::string Sum() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The sorted union of two lists of names.
std::vector<std::string> SortedUnion(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  // unique removes only neighbouring duplicates, so it depends on the sort before it.
  a.erase(std::unique(a.begin(), a.end()), a.end());
  return a;
}

}  // namespace

Result<std::string> HashValue(HashKind h, const json::File& v, const FilterTree* x) {
  // The given digest is returned before v is looked at, so an excluded value may be absent or
  // changed without any effect on the result.
  if (x && !x->Digest.empty()) return x->Digest;
  State s(h);
  switch (v.kind()) {
    case json::Kind::Absent:
    case json::Kind::Null:
      s.Write("null");
      break;
    case json::Kind::Bool:
      s.Write("boolean");
      s.Write(v.AsJson().BoolValue() ? "true" : "false");
      break;
    case json::Kind::String:
      s.Write("string");
      s.Write(v.AsJson().Text());
      break;
    case json::Kind::Float:
      s.Write("number");
      // The number's text is hashed, not its numeric value, so 1 and 1.0 have different digests.
      s.Write(v.AsJson().Text());
      break;
    case json::Kind::Blob:
      s.Write("binary");
      s.Write(v.AsBlob().Value());
      break;
    case json::Kind::Array: {
      json::Array a = v.AsArray();
      s.Write("[");
      for (int64_t i = 0; i < a.Len(); i++) {
        // Array elements are looked up in the exclusions by decimal index: a node "0" with digest
        // D turns [true] into the hash of "[" + D + "]".
        TARQO_ASSIGN_OR_RETURN(std::string d, HashValue(h, a.At(i), Get(x, std::to_string(i))));
        s.Write(d);
      }
      s.Write("]");
      break;
    }
    case json::Kind::Object: {
      json::Object o = v.AsObject();
      // Names known only to the exclusions are hashed too, so an excluded member counts the same
      // whether or not it is in the object. Sorting makes the result independent of member order.
      std::vector<std::string> names = SortedUnion(o.Names(), Names(x));
      s.Write("{");
      for (const std::string& n : names) {
        s.Write(n);
        TARQO_ASSIGN_OR_RETURN(std::string d, HashValue(h, o.valueImpl(n), Get(x, n)));
        s.Write(d);
      }
      s.Write("}");
      break;
    }
  }
  return s.Sum();
}

Result<std::string> HashTree(HashKind h, const FileTree& tree, const void* node, const FilterTree* x) {
  if (x && !x->Digest.empty()) return x->Digest;
  // This check must follow the one for a given digest: a missing node is accepted when the
  // exclusions carry its digest, and is an error otherwise.
  if (!node) return Error::New("precomputed digest missing");
  if (!tree.IsDirectory(node)) return HashValue(h, tree.File(node), x);
  std::map<std::string, const void*> entries = tree.Files(node);
  // emplace leaves existing entries alone, so null marks just the names that the tree lacks.
  for (auto& n : Names(x)) entries.emplace(n, nullptr);
  State s(h);
  // The map gives the names in sorted order. Unlike an object, a directory writes no braces, so an
  // empty one gives the hash of zero bytes.
  for (const auto& [name, child] : entries) {
    s.Write(name);
    TARQO_ASSIGN_OR_RETURN(std::string d, HashTree(h, tree, child, Get(x, name)));
    s.Write(d);
  }
  return s.Sum();
}

}  // namespace tarqo::crypto
