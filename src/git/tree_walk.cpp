// Walks of a commit's tree, for a checkout, for reading its files and for a
// patch. A peer chooses the tree: it may nest far deeper than the C++ stack
// goes, name more files than a checkout should write, name paths no file
// system takes, or hold blobs that inflate from a few bytes of pack to
// gigabytes. The walk keeps its own stack and counts all of it from the
// object headers before anything is read whole or written.
#include <cstring>
#include <unordered_map>
#include <vector>

#include "git/libgit.h"
#include "utils/paths.h"
#include "utils/sprintf.h"

namespace tarqo::git {

int64_t& MaxCheckoutBytes() {
  static int64_t limit = int64_t{512} << 20;
  return limit;
}

Error CheckFilesLimit(git_repository* repo, const Hash& commit) {
  const gitlib::Api& g = lg::G();
  git_oid oid = lg::ToOid(commit);
  lg::Owned<git_commit> c(g.git_commit_free);
  if (Error err = lg::LookupCommit(repo, oid, c)) return err;
  return lg::CheckTreeLimit(repo, *g.git_commit_tree_id(c.get()));
}

}  // namespace tarqo::git

namespace tarqo::git::lg {

Error CheckoutBudget::Charge(std::string_view path, int64_t n) {
  const int64_t max = MaxCheckoutBytes();
  if (n > max) return Errorf("invalid git repository, %q exceeds the maximum checkout size (%d bytes)", path, max);
  used_ += n;
  if (used_ > max) return Errorf("invalid git repository, maximum checkout size exceeded (%d bytes)", max);
  return {};
}

Error CheckTreeLimit(git_repository* repo, const git_oid& tree) {
  CheckoutBudget budget;
  return WalkTree(repo, tree, budget, [&](std::string_view, std::string_view path, const git_oid&, int64_t size) {
    return budget.Charge(path, size);
  });
}

Error CheckObjectSize(git_repository* repo, const git_oid& id) {
  // Without a header (a missing object), the lookup that follows says what is wrong.
  auto size = ObjectSize(repo, id);
  if (!size.ok() || *size <= MaxCheckoutBytes()) return {};
  char hex[GIT_OID_HEXSZ + 1];
  G().git_oid_tostr(hex, sizeof hex, &id);
  return Errorf("invalid git repository, object %s of %d bytes exceeds the maximum object size (%d bytes)", hex,
                *size, MaxCheckoutBytes());
}

Error LookupCommit(git_repository* repo, const git_oid& id, Owned<git_commit>& out) {
  if (Error err = CheckObjectSize(repo, id)) return err;
  return Check(G().git_commit_lookup(out.out(), repo, &id));
}

std::string CheckoutFolder(git_repository* repo) {
  const char* wd = G().git_repository_workdir(repo);
  std::string base = wd ? wd : "";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

namespace {

Result<int64_t> HeaderSize(git_odb* odb, const git_oid& id) {
  size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (Error err = Check(G().git_odb_read_header(&size, &type, odb, &id))) return err;
  return static_cast<int64_t>(size);
}

struct OidHash {
  size_t operator()(const git_oid& id) const {
    size_t h;
    std::memcpy(&h, id.id, sizeof h);
    return h;
  }
};
struct OidEqual {
  bool operator()(const git_oid& a, const git_oid& b) const { return std::memcmp(a.id, b.id, sizeof a.id) == 0; }
};

}  // namespace

Result<int64_t> ObjectSize(git_repository* repo, const git_oid& id) {
  const gitlib::Api& g = G();
  Owned<git_odb> odb(g.git_odb_free);
  if (Error err = Check(g.git_repository_odb(odb.out(), repo))) return err;
  return HeaderSize(odb.get(), id);
}

Error WalkTree(git_repository* repo, const git_oid& root, CheckoutBudget& budget, const FileVisit& visit) {
  const gitlib::Api& g = G();
  Owned<git_odb> odb(g.git_odb_free);
  if (Error err = Check(g.git_repository_odb(odb.out(), repo))) return err;
  using TreePtr = std::unique_ptr<git_tree, void (*)(git_tree*)>;
  // A tree being walked: its next entry, and the length of `path` that
  // names its directory.
  struct Frame {
    TreePtr tree;
    size_t next = 0;
    size_t dirLen = 0;
  };
  // An object named at many paths (or a loose one) is looked up once.
  std::unordered_map<git_oid, int64_t, OidHash, OidEqual> sizes;
  auto sizeOf = [&](const git_oid& id) -> Result<int64_t> {
    auto known = sizes.find(id);
    if (known != sizes.end()) return known->second;
    auto size = HeaderSize(odb.get(), id);
    if (size.ok()) sizes.emplace(id, *size);
    return size;
  };
  auto open = [&](const git_oid& id, std::string_view shown) -> Result<TreePtr> {
    auto size = sizeOf(id);
    if (!size.ok()) return size.error();
    if (Error err = budget.Charge(shown, *size)) return err;
    git_tree* t = nullptr;
    if (Error err = Check(g.git_tree_lookup(&t, repo, &id))) return err;
    return TreePtr(t, g.git_tree_free);
  };
  // Paths count with the folder a checkout writes them to.
  const std::string base = CheckoutFolder(repo);
  auto top = open(root, ".");
  if (!top.ok()) return top.error();
  std::vector<Frame> stack;
  stack.push_back(Frame{std::move(*top), 0, 0});
  std::string path;
  int64_t files = 0, dirs = 0;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == g.git_tree_entrycount(f.tree.get())) {
      stack.pop_back();
      continue;
    }
    const git_tree_entry* e = g.git_tree_entry_byindex(f.tree.get(), f.next++);
    // The depth of this entry's path, in names: the top tree's entries are 1.
    if (stack.size() > static_cast<size_t>(kMaxTreeDepth)) {
      return Errorf("invalid git repository, maximum tree depth exceeded (%d)", kMaxTreeDepth);
    }
    const size_t dirLen = f.dirLen;
    path.resize(dirLen);
    if (dirLen > 0) path += '/';
    path += g.git_tree_entry_name(e);
    if (Error err = CheckPathLength(base, path)) return Errorf("invalid git repository, %w", err);
    const git_oid& id = *g.git_tree_entry_id(e);
    switch (g.git_tree_entry_type(e)) {
      case GIT_OBJECT_BLOB: {
        if (++files > kMaxFiles) return Errorf("invalid git repository, maximum # of git files exceeded (%d)", kMaxFiles);
        // The path itself is what a checkout's index and a list of files hold.
        if (Error err = budget.Charge(path, static_cast<int64_t>(path.size()))) return err;
        auto size = sizeOf(id);
        if (!size.ok()) return size.error();
        if (Error err = visit(std::string_view(path).substr(0, dirLen), path, id, *size)) return err;
        break;
      }
      case GIT_OBJECT_TREE: {
        if (++dirs > kMaxFiles) {
          return Errorf("invalid git repository, maximum # of git directories exceeded (%d)", kMaxFiles);
        }
        auto sub = open(id, path);
        if (!sub.ok()) return sub.error();
        stack.push_back(Frame{std::move(*sub), 0, path.size()});  // f is not used past this point
        break;
      }
      default: break;  // a submodule's commit: nothing of it is in this repository
    }
  }
  return {};
}

}  // namespace tarqo::git::lg
