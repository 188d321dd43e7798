// The operations of an opened repository and of its commits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>

#include "git/libgit.h"
#include "re2/re2.h"
#include "utils/sprintf.h"

namespace tarqo::git {

using lg::Check;
using lg::FromOid;
using lg::G;
using lg::Owned;
using lg::ToOid;

namespace {

// An empty text passes, as the loop finds nothing to refuse, so callers that need digits must
// check the length themselves.
bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A commit text given by a caller: hexadecimal of at most 40 digits.
Result<Hash> ParseCommitText(const std::string& text) {
  // Empty text gets through this check too. BranchCheckout and Commit therefore handle an empty
  // commit before they call here, where it means that no commit was given.
  if (text.size() > 40 || !IsHex(text)) return Errorf("invalid commit hash %q", text);
  return HashFromHex(text);
}

// libgit2 counts a zone offset in minutes, and the factor turns it into seconds: an offset of -330
// becomes -19800.
Time FromGitTime(const git_time& t) {
  return Time::Unix(t.time, 0).In("", t.offset * 60);
}

// A commit known by its hash and time alone. Each query reads the commit object again through
// TreeId and goes down from its root tree, either along one path (Entry) or over the whole tree
// (Files). Every public query that reads trees starts a CheckoutBudget of its own, so what one
// call used up does not count against the next.
class commitImpl final : public Commit {
 public:
  // Inside this class the methods Hash() and Time() hide the types of the same names, which is why
  // the types are written with their namespaces here and in the fields.
  commitImpl(std::shared_ptr<git_repository> repo, git::Hash hash, tarqo::Time when)
      : repo_(std::move(repo)), hash_(hash), time_(when) {}

  // Only a missing entry turns into false; an unreadable object or a spent budget stays an error.
  // The texts "", "/" and "." stand for the root and give true once the commit has been read.
  Result<bool> DirExists(const std::string& path) const override {
    lg::CheckoutBudget budget;
    auto e = Entry(path, budget);
    if (!e.ok()) {
      if (ferrors::Is(e.error(), ErrFileNotFound())) return false;
      return e.error();
    }
    return e->second == GIT_OBJECT_TREE;
  }

  // A path that names a directory or a submodule gives ErrFileNotFound() as well, since only blobs
  // have content to return. The budget covers the trees on the way and the blob together.
  Result<std::string> File(const std::string& path) const override {
    lg::CheckoutBudget budget;
    auto e = Entry(path, budget);
    if (!e.ok()) return e.error();
    if (e->second != GIT_OBJECT_BLOB) return ErrFileNotFound();
    // One larger than a checkout may hold is refused from its header,
    // before it is inflated.
    const git_oid oid = ToOid(e->first);
    auto size = lg::ObjectSize(repo_.get(), oid);
    if (!size.ok()) return size.error();
    if (Error err = budget.Charge(path, *size)) return err;
    return Blob(oid);
  }

  // The tree id is read here although Entry reads it again, so that an unreadable commit gets an
  // error text of its own. A symbolic link is stored as a blob and counts as a file; a submodule
  // entry does not.
  Result<bool> FilePathExists(const std::string& path) const override {
    auto tree = TreeId();
    if (!tree.ok()) return Errorf("failed to retrieve commit tree: %w", tree.error());
    lg::CheckoutBudget budget;
    auto e = Entry(path, budget);
    if (!e.ok()) {
      if (ferrors::Is(e.error(), ErrFileNotFound())) return false;
      return e.error();
    }
    return e->second == GIT_OBJECT_BLOB;
  }

  // The prefix is compared as text with the file's directory, not with its full path: "src" takes
  // src/a.c and also src2/b.c, but no file at the top. An empty prefix takes every file.
  Result<std::map<std::string, std::string>> Files(const std::string& prefix) const override {
    auto root = TreeId();
    if (!root.ok()) return root.error();
    std::map<std::string, std::string> out;
    lg::CheckoutBudget budget;
    Error err = lg::WalkTree(repo_.get(), *root, budget,
                             [&](std::string_view dir, std::string_view path, const git_oid& id, int64_t size) -> Error {
                               // Files at the top have the directory "", which is compared as ".".
                               // The test comes before the charge, so the contents of files left
                               // out cost nothing, though the walk has already charged their trees
                               // and paths.
                               if (!(dir.empty() ? std::string_view(".") : dir).starts_with(prefix)) return {};
                               // The size comes from the object header, so the content is charged
                               // before Blob inflates it. In the other order a huge blob would be
                               // in memory before the limit could refuse it.
                               if (Error e = budget.Charge(path, size)) return e;
                               auto content = Blob(id);
                               if (!content.ok()) return content.error();
                               out[std::string(path)] = std::move(*content);
                               return {};
                             });
    if (err) return err;
    return out;
  }

  std::string Hash() const override { return hash_.String(); }

  // The diff runs from this commit to the other one: a line that only the other commit has shows
  // up as added. Both trees are looked up in this commit's repository, so the other's tree has to
  // exist there too.
  Result<std::string> Patch(const Commit& other) const override {
    const auto* o = dynamic_cast<const commitImpl*>(&other);
    if (!o) return Error::New("the other commit is not of this repository layer");
    const gitlib::Api& g = G();
    auto a = TreeId();
    if (!a.ok()) return a.error();
    auto b = o->TreeId();
    if (!b.ok()) return b.error();
    // libgit2's diff goes through every path of both trees: each is walked
    // first as a checkout of it would be.
    for (const git_oid& tree : {*a, *b}) {
      if (Error err = lg::CheckTreeLimit(repo_.get(), tree)) return err;
    }
    Owned<git_tree> ta(g.git_tree_free), tb(g.git_tree_free);
    if (Error err = Check(g.git_tree_lookup(ta.out(), repo_.get(), &*a))) return err;
    if (Error err = Check(g.git_tree_lookup(tb.out(), repo_.get(), &*b))) return err;
    Owned<git_diff> diff(g.git_diff_free);
    if (Error err = Check(g.git_diff_tree_to_tree(diff.out(), repo_.get(), ta.get(), tb.get(), nullptr))) return err;
    git_buf buf = GIT_BUF_INIT;
    if (Error err = Check(g.git_diff_to_buf(&buf, diff.get(), GIT_DIFF_FORMAT_PATCH))) return err;
    // The text is copied out by its size because the buffer belongs to libgit2 and is released on
    // the next line. An empty diff may leave the pointer null, hence the "" in its place.
    std::string text(buf.ptr ? buf.ptr : "", buf.size);
    g.git_buf_dispose(&buf);
    return text;
  }

  tarqo::Time Time() const override { return time_; }

  // The id of the commit's root tree, the commit read once its header passed.
  Result<git_oid> TreeId() const {
    const gitlib::Api& g = G();
    git_oid oid = ToOid(hash_);
    Owned<git_commit> c(g.git_commit_free);
    if (Error err = lg::LookupCommit(repo_.get(), oid, c)) return err;
    // The id points into the commit object, which is freed when this method returns, so it is
    // returned by value.
    return *g.git_commit_tree_id(c.get());
  }

  // The entry at path: its object id and type; ErrFileNotFound() when
  // missing. Each tree on the way is charged to budget before it is read.
  Result<std::pair<git::Hash, git_object_t>> Entry(const std::string& path, lg::CheckoutBudget& budget) const {
    const gitlib::Api& g = G();
    auto root = TreeId();
    if (!root.ok()) return root.error();
    std::string p = path;
    while (!p.empty() && p.back() == '/') p.pop_back();
    // Trailing slashes are gone by now, so "docs/" and "docs" find the same entry. The root has no
    // entry in any tree and is answered here, with the commit's hash in the place of an object id.
    if (p.empty() || p == ".") return std::make_pair(hash_, GIT_OBJECT_TREE);
    git_oid id = *root;
    // Each round reads one tree and looks up one path component in it. For "a/b.txt" the first
    // round charges "." and finds "a" in the root tree, then start becomes 2; the second charges
    // "a", finds "b.txt" and returns, as no slash is left.
    for (size_t start = 0;;) {
      const size_t slash = p.find('/', start);
      const std::string name = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      const std::string dir = start == 0 ? "." : p.substr(0, start - 1);
      auto size = lg::ObjectSize(repo_.get(), id);
      if (!size.ok()) return size.error();
      if (Error err = budget.Charge(dir, *size)) return err;
      Owned<git_tree> tree(g.git_tree_free);
      if (Error err = Check(g.git_tree_lookup(tree.out(), repo_.get(), &id))) return err;
      // A component is empty after a leading or doubled slash, as in "/a" or "a//b". Tree entries
      // have no empty names, so this counts as not found without asking libgit2.
      const git_tree_entry* e = name.empty() ? nullptr : g.git_tree_entry_byname(tree.get(), name.c_str());
      if (!e) return ErrFileNotFound();
      const git_object_t type = g.git_tree_entry_type(e);
      // The entry belongs to the tree, which is freed at the end of this round, so type and id are
      // copied out before the next round looks up the id.
      id = *g.git_tree_entry_id(e);
      if (slash == std::string::npos) return std::make_pair(FromOid(id), type);
      // More components follow, but this one is a file or a submodule, so nothing can lie below
      // it.
      if (type != GIT_OBJECT_TREE) return ErrFileNotFound();
      start = slash + 1;
    }
  }

  // The blob's bytes; its size, read from its header, was charged to a
  // checkout budget already.
  Result<std::string> Blob(const git_oid& oid) const {
    const gitlib::Api& g = G();
    Owned<git_blob> b(g.git_blob_free);
    if (Error err = Check(g.git_blob_lookup(b.out(), repo_.get(), &oid))) return err;
    return std::string(static_cast<const char*>(g.git_blob_rawcontent(b.get())),
                       static_cast<size_t>(g.git_blob_rawsize(b.get())));
  }

 private:
  // Shared with the repository object and its other commits, so the libgit2 handle stays open for
  // as long as a commit is still held, even after the repository object is gone.
  std::shared_ptr<git_repository> repo_;
  git::Hash hash_;
  tarqo::Time time_;
};

// What CommonParent needs of a commit, copied out so that the libgit2 object can be freed after
// each step of its walk.
struct CommitInfo {
  git::Hash hash;
  git_time committer{}, author{};
  bool hasParent = false;
  git::Hash parent;
};

Result<CommitInfo> ReadCommit(git_repository* repo, const git::Hash& h) {
  const gitlib::Api& g = G();
  git_oid oid = ToOid(h);
  Owned<git_commit> c(g.git_commit_free);
  if (Error err = lg::LookupCommit(repo, oid, c)) return err;
  CommitInfo info;
  info.hash = h;
  info.committer = g.git_commit_committer(c.get())->when;
  info.author = g.git_commit_author(c.get())->when;
  // Only the first parent is kept, so a walk over these records follows the first-parent line and
  // does not enter the branches that were merged in. A root commit leaves hasParent false and
  // parent unset.
  if (g.git_commit_parentcount(c.get()) > 0) {
    info.hasParent = true;
    info.parent = FromOid(*g.git_commit_parent_id(c.get(), 0));
  }
  return info;
}

// The repository over one libgit2 handle. Reference, index and configuration work calls libgit2
// here, while transfers and checkouts go through the lg helpers with auth_ as credentials. Methods
// that take a file path pass it through Inside first, and an empty remote name becomes remote_.
// Methods that write the working tree from a commit call Worktree first, so a repository without
// one fails before anything changes.
class gitRepositoryImpl final : public Repository {
 public:
  // Takes over the raw handle: the shared pointer frees it with libgit2's own function once the
  // last commit made from it is gone too. G() needs the library to be loaded by then.
  gitRepositoryImpl(std::string url, git_repository* repo, std::string directory, std::shared_ptr<AuthMethod> auth)
      : url_(std::move(url)),
        repository_(repo, G().git_repository_free),
        directory_(std::move(directory)),
        auth_(std::move(auth)) {}

  std::shared_ptr<AuthMethod> Auth() const override { return auth_; }
  bool Bare() const override { return bare_; }

  Error BranchCheckout(const std::string& branch, bool create, const std::string& commit) override {
    // The commit is only the starting point of a new branch. For an existing branch it would have
    // no effect, so it is refused instead of being ignored.
    if (!create && !commit.empty()) {
      return Error::New("invalid input: argument 'commit' cannot be non-zero-valued if create is false");
    }
    // Asked before any reference is written: otherwise a repository without a working tree would
    // be left with a new branch that could not be checked out.
    auto wt = Worktree();
    if (!wt.ok()) return wt.error();
    Hash target;
    if (!commit.empty()) {
      auto h = ParseCommitText(commit);
      if (!h.ok()) return h.error();
      target = *h;
    }
    const gitlib::Api& g = G();
    git_repository* repo = repository_.get();
    std::string ref = "refs/heads/" + branch;
    if (create) {
      Owned<git_reference> existing(g.git_reference_free);
      // Only a successful lookup means that the branch exists. Any other result goes on to the
      // create call, which reports a bad name or a storage error itself.
      if (g.git_reference_lookup(existing.out(), repo, ref.c_str()) == 0) {
        return Errorf("a branch named %q already exists", ref);
      }
      // Without a commit the new branch starts where HEAD points. In a repository without commits
      // HEAD resolves to nothing, and the call ends with that error.
      if (target.IsZero()) {
        git_oid head;
        if (Error err = Check(g.git_reference_name_to_id(&head, repo, "HEAD"))) return err;
        target = FromOid(head);
      }
      git_oid oid = ToOid(target);
      Owned<git_reference> made(g.git_reference_free);
      // The 0 forbids overwriting, so a branch that appeared since the lookup above makes this
      // call fail instead of being moved.
      if (Error err = Check(g.git_reference_create(made.out(), repo, ref.c_str(), &oid, 0, "branch"))) return err;
    }
    git_oid oid;
    int rc = g.git_reference_name_to_id(&oid, repo, ref.c_str());
    if (rc == GIT_ENOTFOUND) return ErrReferenceNotFound();
    if (Error err = Check(rc)) return err;
    // The interface gives this checkout no context.
    if (Error err = lg::CheckoutTree(repo, FromOid(oid), true, Context())) return err;
    // HEAD moves last, once the files are in place. If the checkout fails, HEAD still names the
    // earlier branch, but a branch created above stays. The forced checkout overwrites local
    // changes to tracked files.
    return Check(g.git_repository_set_head(repo, ref.c_str()));
  }

  Error BranchDelete(const std::string& branch) override {
    std::string ref = "refs/heads/" + branch;
    int rc = G().git_reference_remove(repository_.get(), ref.c_str());
    // A missing branch is an error here, unlike in DeleteLocalRef, which takes it as done.
    if (rc < 0) return Errorf("unable to delete branch %s: %w", branch, Check(rc));
    return {};
  }

  Result<bool> BranchExistsLocally(const std::string& reference) override {
    auto branches = ListLocalBranches();
    if (!branches.ok()) return Errorf("failed to retrieve list of branch names: %w", branches.error());
    for (const std::string& entry : *branches) {
      // Entries have the form "<hash> <full name>", so the text after the space is a full
      // reference name: "refs/heads/main" can match, "main" cannot. The format must stay in step
      // with ListLocalBranches.
      size_t sp = entry.find(' ');
      if (sp != std::string::npos && entry.substr(sp + 1) == reference) return true;
    }
    return false;
  }

  Error CheckoutRef(const Context& ctx0, const std::string& reference) override {
    // Fetch and checkout run under this one limited context, so the checkout gets only the time
    // that the fetch has left.
    Context ctx = WithGitTransferLimit(ctx0);
    auto wt = Worktree();
    if (!wt.ok()) return wt.error();
    std::string local = reference;
    for (char& c : local) {
      // Slashes become dashes to make a single branch name: "refs/pull/7/head" ends up as
      // "refs/heads/refs-pull-7-head".
      if (c == '/') c = '-';
    }
    // The local name is kept as a branch: libgit2 takes no one-level reference names.
    std::string branch = "refs/heads/" + local;
    // The leading "+" lets the fetch move the local branch even when the remote reference was
    // rewritten and the update is no fast-forward.
    Error err = lg::FetchRefspecs(repository_.get(), remote_, {"+" + reference + ":" + branch}, ctx, auth_.get(),
                                  false);
    if (err) return Errorf("failed to fetchContext: %w", err);
    git_oid oid;
    if (Error e = Check(G().git_reference_name_to_id(&oid, repository_.get(), branch.c_str()))) return e;
    if (Error e = lg::CheckoutTree(repository_.get(), FromOid(oid), true, ctx)) return e;
    return Check(G().git_repository_set_head(repository_.get(), branch.c_str()));
  }

  Result<std::shared_ptr<git::Commit>> Commit(const Context& ctx, const std::string& reference0,
                                              const std::string& commit) override {
    const gitlib::Api& g = G();
    std::string reference = reference0;
    Hash hash;
    // "HEAD" means the tip of the given reference here, not the repository's own HEAD. When the
    // reference is empty as well, DefaultRef chooses one. With a real hash the reference serves
    // only the error text.
    if (commit.empty() || commit == "HEAD") {
      if (reference.empty()) {
        auto def = DefaultRef(ctx);
        if (!def.ok()) return def.error();
        reference = *def;
      }
      // Short names are not expanded: "main" is refused, "refs/heads/main" is taken.
      if (reference.rfind("refs/", 0) != 0) return Errorf("invalid reference: %s", reference);
      git_oid oid;
      int rc = g.git_reference_name_to_id(&oid, repository_.get(), reference.c_str());
      if (rc < 0) {
        Error cause = rc == GIT_ENOTFOUND ? ErrReferenceNotFound() : Check(rc);
        return Errorf("resolving failed for %q: %w", reference, cause);
      }
      hash = FromOid(oid);
    } else {
      auto h = ParseCommitText(commit);
      if (!h.ok()) return h.error();
      hash = *h;
    }
    git_oid oid = ToOid(hash);
    Owned<git_commit> c(g.git_commit_free);
    if (Error err = lg::LookupCommit(repository_.get(), oid, c)) {
      return Errorf("unable to get commit with sha %s from ref %s: %w", commit, reference, err);
    }
    return MakeCommit(c.get());
  }

  // Commits what the index holds, so files have to be staged with IndexAdd first. The tree is not
  // compared with the parent's: an unchanged index still makes a new commit.
  Error CommitCreate(const std::string& name, const std::string& email, const std::string& message) override {
    const gitlib::Api& g = G();
    git_repository* repo = repository_.get();
    auto fail = [](const Error& e) { return Errorf("unable to perform commit: %w", e); };
    Owned<git_index> index(g.git_index_free);
    if (Error err = Check(g.git_repository_index(index.out(), repo))) return fail(err);
    git_oid treeId;
    if (Error err = Check(g.git_index_write_tree(&treeId, index.get()))) return fail(err);
    Owned<git_tree> tree(g.git_tree_free);
    if (Error err = Check(g.git_tree_lookup(tree.out(), repo, &treeId))) return fail(err);
    Owned<git_signature> sig(g.git_signature_free);
    if (Error err = Check(g.git_signature_now(sig.out(), name.c_str(), email.c_str()))) return fail(err);
    Owned<git_commit> parent(g.git_commit_free);
    // Holds borrowed pointers: the commit belongs to parent above, which has to live until
    // git_commit_create returns.
    std::vector<const git_commit*> parents;
    git_oid head;
    // HEAD does not resolve in a repository without commits. The list of parents then stays empty
    // and the new commit becomes a root commit.
    if (g.git_reference_name_to_id(&head, repo, "HEAD") == 0) {
      if (Error err = lg::LookupCommit(repo, head, parent)) return fail(err);
      parents.push_back(parent.get());
    }
    git_oid out;
    // Naming "HEAD" makes libgit2 move the current branch to the new commit, and it refuses when
    // the first parent is no longer the branch's tip. One signature serves as author and
    // committer.
    int rc = g.git_commit_create(&out, repo, "HEAD", sig.get(), sig.get(), nullptr, message.c_str(), tree.get(),
                                 parents.size(), parents.data());
    if (rc < 0) return fail(Check(rc));
    return {};
  }

  // Steps the later of two commits back to its first parent until both are the same. With A(10),
  // its children B(20) and D(25), and C(30) on B, the pair C, D goes to B, D, then B, A, then A,
  // A. The times order the steps, so the result depends on them as well as on the parents.
  Result<std::shared_ptr<git::Commit>> CommonParent(const std::string& first, const std::string& second) override {
    auto a = ResolveHashOrRef(first);
    if (!a.ok()) return a.error();
    auto b = ResolveHashOrRef(second);
    if (!b.ok()) return b.error();
    git_repository* repo = repository_.get();
    auto x = ReadCommit(repo, *a);
    if (!x.ok()) return x.error();
    if (*a != *b) {
      auto y = ReadCommit(repo, *b);
      if (!y.ok()) return y.error();
      CommitInfo p = *x, q = *y;
      while (p.hash != q.hash) {
        // A reference to p or q, so the assignment at the end of the round moves that side of the
        // walk in place.
        CommitInfo& later = Earlier(p, q) ? q : p;
        // The later side has reached a root commit and the two still differ, so these first-parent
        // lines have not met.
        if (!later.hasParent) return ErrReferenceNotFound();
        auto parent = ReadCommit(repo, later.parent);
        if (!parent.ok()) return parent.error();
        later = *parent;
      }
      x = p;
    }
    const gitlib::Api& g = G();
    git_oid oid = ToOid(x->hash);
    Owned<git_commit> c(g.git_commit_free);
    if (Error err = lg::LookupCommit(repo, oid, c)) return err;
    return MakeCommit(c.get());
  }

  Result<std::string> DefaultRef(const Context&) override {
    auto refs = ListRefs();
    if (!refs.ok()) return refs.error();
    // The wanted names form the outer loop so that main wins over master whatever the order of the
    // list. Only local branches are looked at, and the remote is not asked.
    for (const char* want : {"refs/heads/main", "refs/heads/master"}) {
      for (const Reference& r : *refs) {
        if (r.Name == want) return std::string(want);
      }
    }
    return Error::New("unable to determine default ref");
  }

  // Removes a file of the working tree only; the index is not touched. A directory gives an error,
  // as unlink does not take one.
  Error Delete(const std::string& path) override {
    auto full = Inside(path);
    if (!full.ok()) return full.error();
    if (::unlink(full->c_str()) != 0) return Errorf("remove %s: %s", path, std::strerror(errno));
    return {};
  }

  Error DeleteDirectory() override { return CleanDirectory(directory_); }

  Error DeleteLocalRef(const std::string& reference) override {
    int rc = G().git_reference_remove(repository_.get(), reference.c_str());
    // A reference that is not there counts as deleted, so the call can be repeated.
    if (rc == GIT_ENOTFOUND) return {};
    return Check(rc);
  }

  Error DeleteRemoteReference(const std::string& remote, const std::string& reference) override {
    // A refspec with an empty source deletes its destination. The reference is used as given and
    // needs its full name, while DeleteRemoteRefs completes short ones.
    Error err = lg::PushRefspecs(repository_.get(), RemoteName(remote), {":" + reference}, Context(), auth_.get());
    if (err && !ferrors::Is(err, ErrAlreadyUpToDate())) return Errorf("unable to delete reference %s: %w", reference, err);
    return {};
  }

  Error DeleteRemoteRefs(const Context& ctx, const std::string& remote,
                         const std::vector<std::string>& references) override {
    std::vector<std::string> specs;
    // Names without "refs/" are taken as branches: "feature" becomes ":refs/heads/feature", while
    // "refs/tags/v1" becomes ":refs/tags/v1".
    for (const std::string& r : references) specs.push_back(":" + (r.rfind("refs/", 0) == 0 ? r : "refs/heads/" + r));
    std::string name = RemoteName(remote);
    Error err = lg::PushRefspecs(repository_.get(), name, specs, ctx, auth_.get());
    if (err && !ferrors::Is(err, ErrAlreadyUpToDate())) return Errorf("unable to delete refs at %s: %w", name, err);
    return {};
  }

  std::string Directory() const override { return directory_; }

  Error Fetch(const Context& ctx, const std::string& remote, const std::vector<std::string>& refspecs) override {
    // The last argument turns pruning on, so references whose source is gone from the remote are
    // removed locally.
    Error err = lg::FetchRefspecs(repository_.get(), RemoteName(remote), refspecs, WithGitTransferLimit(ctx),
                                  auth_.get(), true);
    if (!err || ferrors::Is(err, ErrAlreadyUpToDate())) return {};
    // A missing source is told only by its message, so this text must match the one FetchRefspecs
    // gives. If they drift apart, callers get the raw error and no longer ErrReferenceNotFound().
    if (err.Message().find("couldn't find remote ref") != std::string::npos) return ErrReferenceNotFound();
    return err;
  }

  std::pair<int64_t, Error> FileAppend(const std::string& path, std::string_view data) override {
    auto full = Inside(path);
    if (!full.ok()) return {0, full.error()};
    // Without O_CREAT a missing file is an error here, whereas FileWrite creates it.
    int fd = ::open(full->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
      return {0, Errorf("failed to open file for append: %w", Errorf("open %s: %s", path, std::strerror(errno)))};
    }
    return OpenFile(fd).Write(data);
  }

  Result<OpenFile> FileOpen(const std::string& path, int flags) override {
    auto full = Inside(path);
    if (!full.ok()) return full.error();
    // The mode applies only when the flags contain O_CREAT, and the umask narrows it. O_CLOEXEC
    // keeps the descriptor from passing to programs this process starts.
    int fd = ::open(full->c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
      return Errorf("unable to open %s with %d: %w", path, flags, Errorf("open %s: %s", path, std::strerror(errno)));
    }
    return OpenFile(fd);
  }

  Result<std::string> FileRead(const std::string& path) override {
    auto f = FileOpen(path, O_RDONLY);
    if (!f.ok()) return f.error();
    return f->ReadAll();
  }

  std::pair<int64_t, Error> FileWrite(const std::string& path, std::string_view data) override {
    // The file is emptied on opening, so a write that fails afterwards leaves it short and does
    // not bring the old content back.
    auto f = FileOpen(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!f.ok()) return {0, f.error()};
    return f->Write(data);
  }

  std::string Head() override {
    git_oid oid;
    // HEAD is followed through its branch to a commit. Before the first commit there is none, and
    // the answer is "".
    if (G().git_reference_name_to_id(&oid, repository_.get(), "HEAD") < 0) return "";
    return FromOid(oid).String();
  }

  std::string HeadBranchName() override {
    std::string ref = HeadRef();
    if (ref.empty()) return "";
    // Compiled once on first use and never destroyed, so it stays usable during program exit.
    static const RE2* pattern = new RE2("refs/(heads/|remotes/origin/)([^/]+)$");
    std::string a, b;
    // The name must be one component up to the end: "refs/heads/main" gives "main", while
    // "refs/heads/a/b" does not match and gives "".
    if (!RE2::PartialMatch(ref, *pattern, &a, &b)) return "";
    return b;
  }

  std::string HeadRef() override {
    const gitlib::Api& g = G();
    Owned<git_reference> head(g.git_reference_free);
    if (g.git_reference_lookup(head.out(), repository_.get(), "HEAD") < 0) return "";
    Owned<git_reference> resolved(g.git_reference_free);
    // With a branch checked out this gives the branch reference. A detached HEAD resolves to
    // itself, so the name is "HEAD" and HeadBranchName returns "". A branch without commits does
    // not resolve and gives "".
    if (g.git_reference_resolve(resolved.out(), head.get()) < 0) return "";
    return g.git_reference_name(resolved.get());
  }

  Error IndexAdd(const std::string& path) override {
    const gitlib::Api& g = G();
    auto fail = [&](const Error& e) { return Errorf("unable to add %s to staging: %w", path, e); };
    auto full = Inside(path);
    if (!full.ok()) return fail(full.error());
    Owned<git_index> index(g.git_index_free);
    if (Error err = Check(g.git_repository_index(index.out(), repository_.get()))) return fail(err);
    // libgit2 wants paths relative to the working tree. Inside builds its result on RootReal, so
    // the same root is taken off again; with directory_ itself, a symbolic link in it would give a
    // path full of "..".
    std::string rel = std::filesystem::path(*full).lexically_relative(RootReal()).string();
    struct stat st;
    int rc;
    if (::stat(full->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::string spec = rel == "." ? "*" : rel + "/*";
      const char* specs[] = {spec.c_str()};
      git_strarray arr{const_cast<char**>(specs), 1};
      rc = g.git_index_add_all(index.get(), &arr, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr);
    } else {
      // A single file is added even when an ignore rule covers it, while the directory call above
      // leaves ignored files out. A missing file also comes here and gets its error from libgit2.
      rc = g.git_index_add_bypath(index.get(), rel.c_str());
    }
    if (Error err = Check(rc)) return fail(err);
    // The calls above change only the index in memory; this stores it in the repository's index
    // file.
    if (Error err = Check(g.git_index_write(index.get()))) return fail(err);
    return {};
  }

  Result<std::vector<std::string>> ListLocalBranches() override {
    auto refs = ListRefs();
    if (!refs.ok()) return Errorf("failed to retrieve repository's branches: %w", refs.error());
    std::vector<std::string> out;
    for (const Reference& r : *refs) out.push_back(r.Hash.String() + " " + r.Name);
    return out;
  }

  Result<std::vector<Reference>> ListRefs() override {
    const gitlib::Api& g = G();
    git_branch_iterator* it = nullptr;
    // Only local branches are listed, with names in full such as "refs/heads/main"; tags and
    // remote-tracking references are left out.
    if (Error err = Check(g.git_branch_iterator_new(&it, repository_.get(), GIT_BRANCH_LOCAL))) return err;
    std::vector<Reference> out;
    Error err;
    while (true) {
      git_reference* ref = nullptr;
      git_branch_t type;
      int rc = g.git_branch_next(&ref, &type, it);
      if (rc == GIT_ITEROVER) break;
      if (rc < 0) {
        err = Check(rc);
        // Leaves the loop instead of returning, because the iterator still has to be freed below.
        break;
      }
      Reference r;
      r.Name = g.git_reference_name(ref);
      // A symbolic branch has no direct target, and its hash keeps its initial value.
      if (const git_oid* id = g.git_reference_target(ref)) r.Hash = FromOid(*id);
      out.push_back(std::move(r));
      g.git_reference_free(ref);
    }
    g.git_branch_iterator_free(it);
    if (err) return err;
    return out;
  }

  Error Pull(const Context& ctx, const std::string& remote, const std::string& branch) override {
    auto wt = Worktree();
    if (!wt.ok()) return wt.error();
    std::string name = RemoteName(remote);
    // Forced, so the local branch follows the remote one even when the two have diverged. Having
    // nothing new counts as success.
    Error err = lg::PullBranch(repository_.get(), name, "refs/heads/" + branch, true, WithGitTransferLimit(ctx),
                               auth_.get());
    if (!err || ferrors::Is(err, ErrAlreadyUpToDate())) return {};
    return Errorf("unable to pull branch %s from remote %s: %w", branch, name, err);
  }

  Error Push(const std::string& remote, const std::string& src, const std::string& dst) override {
    std::string name = RemoteName(remote);
    // There is no "+" in the refspec, so an update that is no fast-forward is not forced on the
    // remote.
    Error err = lg::PushRefspecs(repository_.get(), name, {"refs/heads/" + src + ":refs/heads/" + dst}, Context(),
                                 auth_.get());
    if (!err || ferrors::Is(err, ErrAlreadyUpToDate())) return {};
    return Errorf("unable to push branch %s to %s: %w", dst, name, err);
  }

  std::pair<git::Hash, Error> RefHash(const std::string& reference) override {
    const gitlib::Api& g = G();
    Owned<git_reference> ref(g.git_reference_free);
    int rc = g.git_reference_lookup(ref.out(), repository_.get(), reference.c_str());
    if (rc == GIT_ENOTFOUND) return {git::Hash(), ErrReferenceNotFound()};
    if (rc < 0) return {git::Hash(), Check(rc)};
    const git_oid* id = g.git_reference_target(ref.get());
    // A symbolic reference has no target of its own and gives a default hash without an error.
    // That is the case for "HEAD" while a branch is checked out; Head() follows it instead.
    return {id ? FromOid(*id) : git::Hash(), {}};
  }

  // Remote and Remotes read the remote entries of the configuration
  // themselves: libgit2 1.5's git_remote_lookup and git_remote_list scan the
  // configuration with regular expressions whose match data leak (about
  // 20 KB) for every entry that does not match.
  Result<git::Remote> Remote(const std::string& name) override {
    const gitlib::Api& g = G();
    std::string n = RemoteName(name);
    Owned<git_config> cfg(g.git_config_free);
    // A snapshot keeps the entries the same for both keys, even if the configuration is changed
    // during the reading.
    if (Error err = Check(g.git_repository_config_snapshot(cfg.out(), repository_.get()))) return err;
    git::Remote remote{n, {}};
    bool found = false;
    for (const char* key : {"url", "pushurl"}) {
      git_config_iterator* it = nullptr;
      std::string entry = "remote." + n + "." + key;
      if (Error err = Check(g.git_config_multivar_iterator_new(&it, cfg.get(), entry.c_str(), nullptr))) return err;
      git_config_entry* e = nullptr;
      while (g.git_config_next(&e, it) == 0) {
        found = true;
        // A pushurl proves that the remote exists but is not listed: a remote with only a pushurl
        // is returned with no URLs.
        if (key == std::string_view("url")) remote.URLs.emplace_back(e->value);
      }
      g.git_config_iterator_free(it);
    }
    if (!found) return Error::New("remote not found");
    return remote;
  }

  Error RemoteAdd(const std::string& name, const std::string& url) override {
    Error err = lg::AddRemote(repository_.get(), name, url, "+refs/heads/*:refs/remotes/" + name + "/*");
    if (!err) return {};
    Error cause = gitlib::CodeOf(err) == GIT_EEXISTS ? Error::New("remote already exists") : err;
    return Errorf("error adding remote: %w", cause);
  }

  // Every remote with a url or pushurl entry, in the order of their names.
  Result<std::vector<git::Remote>> Remotes() override {
    const gitlib::Api& g = G();
    std::set<std::string> names;
    {
      // The block frees this snapshot and its iterator before Remote takes a snapshot for each
      // name.
      Owned<git_config> cfg(g.git_config_free);
      if (Error err = Check(g.git_repository_config_snapshot(cfg.out(), repository_.get()))) return err;
      Owned<git_config_iterator> it(g.git_config_iterator_free);
      if (Error err = Check(g.git_config_iterator_new(it.out(), cfg.get()))) return err;
      git_config_entry* e = nullptr;
      while (g.git_config_next(&e, it.get()) == 0) {
        std::string_view key = e->name;
        if (!key.starts_with("remote.")) continue;
        key.remove_prefix(7);
        for (std::string_view suffix : {".url", ".pushurl"}) {
          // Only the end is cut off, so dots in a name survive: "remote.a.b.url" gives "a.b". The
          // size test drops an entry with an empty name. The set holds a remote once, however many
          // urls it has.
          if (key.size() > suffix.size() && key.ends_with(suffix)) {
            names.emplace(key.substr(0, key.size() - suffix.size()));
          }
        }
      }
    }
    std::vector<git::Remote> out;
    for (const std::string& name : names) {
      auto r = Remote(name);
      if (!r.ok()) return r.error();
      out.push_back(std::move(*r));
    }
    return out;
  }

  // Finds annotated tags only, by the name stored in the tag object and not by the reference's
  // name. A lightweight tag gives ErrTagNotFound().
  Result<git::Tag> Tag(const std::string& name) override {
    const gitlib::Api& g = G();
    struct Search {
      git_repository* repo;
      const std::string* name;
      std::optional<git::Tag> found;
      Error err;
    } s{repository_.get(), &name, std::nullopt, {}};
    // libgit2 takes a plain function pointer, so the lambda captures nothing and gets the search
    // through the payload.
    auto cb = [](const char*, git_oid* oid, void* payload) -> int {
      // An exception must not unwind through libgit2's C frames. The guard holds it back, and
      // RethrowCallbackFault throws it again once the iteration has returned.
      return gitlib::CallbackFaults().Guard(-1, [&]() -> int {
        auto* s = static_cast<Search*>(payload);
        const gitlib::Api& g = G();
        git_tag* tag = nullptr;
        int rc = g.git_tag_lookup(&tag, s->repo, oid);
        if (rc == GIT_ENOTFOUND) return 0;  // a lightweight tag: no tag object
        if (rc < 0) {
          s->err = Check(rc);
          return -1;
        }
        if (g.git_tag_name(tag) == *s->name) {
          git::Tag t;
          t.Name = g.git_tag_name(tag);
          t.Hash = FromOid(*oid);
          // A tag object may lack a tagger; the field then keeps its default.
          if (const git_signature* sig = g.git_tag_tagger(tag)) t.Tagger = {sig->name, sig->email, FromGitTime(sig->when)};
          if (const char* m = g.git_tag_message(tag)) t.Message = m;
          t.Target = FromOid(*g.git_tag_target_id(tag));
          s->found = std::move(t);
        }
        g.git_tag_free(tag);
        // Any value but 0 ends the iteration, so no tags are read after the first match.
        return s->found ? 1 : 0;
      });
    };
    int rc = g.git_tag_foreach(repository_.get(), cb, &s);
    gitlib::RethrowCallbackFault();
    // The match is tested first, then the callback's own error, which says more than the -1 that
    // libgit2 passes on from it.
    if (s.found) return *s.found;
    if (s.err) return Errorf("failed during tag iteration: %w", s.err);
    if (rc < 0) return Errorf("failed during tag iteration: %w", Check(rc));
    return ErrTagNotFound();
  }

  Error TagCreateAndPush(const Context& ctx, const std::string& remote, const std::string& tagName,
                         const std::string& commit, const std::string& taggerName, const std::string& taggerEmail,
                         const std::string& message) override {
    const gitlib::Api& g = G();
    // An empty commit or "HEAD" resolves through DefaultRef, since no reference is given.
    auto c = Commit(ctx, "", commit);
    if (!c.ok()) return Errorf("could not resolve commit %q: %w", commit, c.error());
    git_oid target = ToOid(HashFromHex((*c)->Hash()));
    Owned<git_object> obj(g.git_object_free);
    Owned<git_signature> sig(g.git_signature_free);
    git_oid tagId;
    int rc = g.git_object_lookup(obj.out(), repository_.get(), &target, GIT_OBJECT_COMMIT);
    // Each step runs only if the one before succeeded, so rc holds the first failure and one check
    // below covers all three.
    if (rc >= 0) rc = g.git_signature_now(sig.out(), taggerName.c_str(), taggerEmail.c_str());
    // The final 1 replaces a local tag of the same name. The tag exists locally before the push
    // and stays there when the push fails.
    if (rc >= 0) rc = g.git_tag_create(&tagId, repository_.get(), tagName.c_str(), obj.get(), sig.get(), message.c_str(), 1);
    std::string ref = "refs/tags/" + tagName;
    if (rc < 0) return Errorf("could not encode tag object %q: %w", tagName, Check(rc));
    std::string name = RemoteName(remote);
    Error err = lg::PushRefspecs(repository_.get(), name, {ref + ":" + ref}, ctx, auth_.get());
    if (err) return Errorf("unable to push tag %q to remote %q: %w", tagName, name, err);
    return {};
  }

  Result<git::Worktree> Worktree() override {
    const char* wd = G().git_repository_workdir(repository_.get());
    // libgit2 has no working directory for a bare repository and gives null, so the pointer is
    // tested before a string is made of it.
    if (bare_ || !wd) return Errorf("unable to fetch worktree for %v: %w", directory_, ErrWorktreeNotAvailable());
    std::string root = wd;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return git::Worktree{root};
  }

 private:
  std::string RemoteName(const std::string& name) const { return name.empty() ? remote_ : name; }

  std::shared_ptr<git::Commit> MakeCommit(git_commit* c) const {
    const gitlib::Api& g = G();
    // Takes the committer's time. The sign field stays 0, as FromGitTime reads only time and
    // offset.
    git_time t{g.git_commit_time(c), g.git_commit_time_offset(c), 0};
    return std::make_shared<commitImpl>(repository_, FromOid(*g.git_commit_id(c)), FromGitTime(t));
  }

  // A text of exactly 40 hexadecimal digits is a hash; anything else a
  // reference, read without following symbolic references.
  Result<git::Hash> ResolveHashOrRef(const std::string& text) {
    if (text.size() == 40 && IsHex(text)) return HashFromHex(text);
    auto [h, err] = RefHash(text);
    if (err) return err;
    return h;
  }

  // Whether a is earlier than b: committer time, then author time, then hash.
  static bool Earlier(const CommitInfo& a, const CommitInfo& b) {
    if (a.committer.time != b.committer.time) return a.committer.time < b.committer.time;
    if (a.author.time != b.author.time) return a.author.time < b.author.time;
    // The hash settles equal times, so of two different commits exactly one is earlier and
    // CommonParent can tell which side to move.
    return a.hash < b.hash;
  }

  std::string RootReal() const {
    std::error_code ec;
    // Resolves symbolic links as far as the path exists. If that fails, the directory is used as
    // given.
    auto real = std::filesystem::weakly_canonical(directory_, ec);
    return ec ? directory_ : real.string();
  }

  // The path inside the working copy: relative, without "..", and not
  // leading out through a symbolic link.
  Result<std::string> Inside(const std::string& path) const {
    auto outside = [&]() { return Errorf("path %q is outside the repository", path); };
    if (path.empty() || path[0] == '/') return outside();
    std::filesystem::path p(path);
    for (const auto& part : p) {
      // Refused wherever it stands, so "a/../b" fails too, although it would end up inside.
      if (part == "..") return outside();
    }
    std::string root = RootReal();
    std::error_code ec;
    // The weak form accepts a path whose last parts do not exist yet, which FileWrite needs to
    // create a file.
    auto real = std::filesystem::weakly_canonical(std::filesystem::path(root) / p, ec);
    if (ec) return outside();
    std::string r = real.string();
    // The slash after the root matters: without it "/work/repo2" would pass as inside
    // "/work/repo".
    if (r != root && r.rfind(root + "/", 0) != 0) return outside();
    // Returns the path as named, not its resolved target, so Delete on a symbolic link removes the
    // link and not the file it points to.
    return (std::filesystem::path(root) / p).lexically_normal().string();
  }

  std::string url_;
  std::shared_ptr<git_repository> repository_;
  std::string directory_;
  // Used by RemoteName when a caller gives no remote, and by CheckoutRef, which takes none.
  std::string remote_ = "origin";
  bool bare_ = false;
  std::shared_ptr<AuthMethod> auth_;
};

}  // namespace

std::shared_ptr<Repository> MakeRepository(std::string url, git_repository* repo, std::string directory,
                                           std::shared_ptr<AuthMethod> auth) {
  return std::make_shared<gitRepositoryImpl>(std::move(url), repo, std::move(directory), std::move(auth));
}

}  // namespace tarqo::git
