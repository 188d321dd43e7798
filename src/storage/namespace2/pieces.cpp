/*
 * Cuts a file tree at its junction directories into pieces and joins them again. breakTree has
 * collector walk the change tree and the index tree side by side, choosing a backend for each
 * piece and noting old contents that must move when a junction appears or goes away. It then sorts
 * the pieces by path length and cuts the deeper ones out of those around them. assembleTree does
 * the reverse and relies on that order, with the root piece first.
 */
#include "storage/namespace2/pieces.h"

#include <algorithm>

#include "storage/namespace2/internal/vostrin/vostrin.h"
#include "utils/sprintf.h"

namespace tarqo::namespace2 {

namespace {

namespace icl = internal::commitlog;

struct treeTrace {
  std::string name;
  fs::FilePtr node;  // the index file of the directory the step leaves
};

Result<std::shared_ptr<icl::StorageBackend>> BackendOf(const Backends& backends, const std::string& type) {
  auto it = backends.find(type);
  if (it == backends.end()) return Errorf("unknown junction type %s", type);
  return it->second;
}

// The index node's file reports, when it knows none of its own, the one it
// reported when read (with the tags on its way), else the inherited one.
Error InheritRevision(const Context& ctx, const fs::FileTreePtr& indexNode, const std::optional<std::string>& inherited) {
  if (!indexNode || !indexNode->HasFile() || !inherited) return Error();
  fs::FilePtr file = indexNode->File();
  TARQO_ASSIGN_OR_RETURN(std::optional<std::string> cur, file->CurrentRevision(ctx));
  if (cur) return Error();
  std::optional<std::string> rev = file->ExpectedRevision() ? file->ExpectedRevision() : inherited;
  indexNode->SetFile(fs::SetFileRevision(file, rev, rev));
  return Error();
}

// Besides the pieces, the recursion carries trace, the steps from the nearest old junction (or the
// root) down to the node; inherited, the revision of the closest index directory that knows one;
// and enclosing, the position in pieces of the piece around the node. It is a position and not a
// pointer because push_back may move the elements.
struct collector {
  const Context& ctx;
  const Backends& backends;
  std::vector<filesystem> pieces;

  Error collect(const fs::FileTreePtr& node, const fs::FileTreePtr& indexNode, fs::PathBuffer& buf, size_t depth,
                std::vector<treeTrace> trace, std::optional<std::string> inherited, size_t enclosing) {
    // This is a view into buf, which changes with each push and pop, so whatever a piece keeps of
    // it must be copied.
    fs::Path path = buf.View();
    if (indexNode && indexNode->HasFile() && indexNode->File()->FileType() == fs::FileTypeDirectory) {
      TARQO_ASSIGN_OR_RETURN(std::optional<std::string> cur, indexNode->File()->CurrentRevision(ctx));
      if (cur) inherited = cur;
    }
    if (path.empty()) {
      // The root piece is pushed before anything else, which makes pieces[enclosing] valid at each
      // deeper node.
      TARQO_ASSIGN_OR_RETURN(auto b, BackendOf(backends, std::string(internal::vostrin::kJunctionType)));
      pieces.push_back(filesystem{node, fs::Path(), b, indexNode, nullptr, fs::Path(), fs::Path()});
      enclosing = pieces.size() - 1;
    } else {
      fs::FilePtr file = node->File();
      auto [type, present] = getJunctionType(file);
      const bool replace = file->Metadata().GetBool("replace_contents").value_or(false);
      fs::FilePtr indexFile = indexNode && indexNode->HasFile() ? indexNode->File() : nullptr;
      const std::string indexType = indexFile ? fs::GetJunctionType(indexFile) : std::string();
      if (!type.empty()) {
        std::any config;
        if (auto c = file->Contents()) {
          TARQO_ASSIGN_OR_RETURN(config, c->Retrieve(ctx));
        }
        TARQO_ASSIGN_OR_RETURN(auto b, BackendOf(backends, type));
        fs::FileTreePtr migration;
        fs::Path source;
        if (indexNode && !replace && (!indexFile || indexFile->FileType() == fs::FileTypeDirectory)) {
          bool move = true;
          if (indexFile && indexType == type && indexFile->Contents()) {
            // Without a configuration of its own the junction keeps the one
            // it has (the index merges it so), and its contents stay.
            move = false;
            if (file->Contents()) {
              TARQO_ASSIGN_OR_RETURN(std::any old, indexFile->Contents()->Retrieve(ctx));
              // Only a negative comparison moves the contents; otherwise they stay where they are.
              move = b->CompareConfigs(config, old) < 0;
            }
          }
          if (move) {
            // The export needs the old tree from its old junction, or the root, down to this node.
            // For a/b with no old junction above it, trace is {a, root's file}, {b, a's file}: the
            // new root gets root's file, child a gets a's file, child b is indexNode itself, and
            // source is a/b.
            migration = fs::NewFileTree();
            std::vector<std::string> names;
            for (const treeTrace& t : trace) names.push_back(t.name);
            source = fs::Path(names);
            fs::FileTree* at = migration.get();
            for (size_t i = 0; i < trace.size(); i++) {
              if (trace[i].node) at->SetFile(trace[i].node);
              if (i + 1 < trace.size()) {
                auto next = fs::NewFileTree();
                at->SetChild(trace[i].name, next);
                at = next.get();
              } else {
                at->SetChild(trace[i].name, indexNode);
              }
            }
          }
        }
        TARQO_RETURN_IF_ERROR(b->ValidateConfig(config));
        TARQO_RETURN_IF_ERROR(InheritRevision(ctx, indexNode, inherited));
        pieces.push_back(filesystem{node, path.Copy(), b, indexNode, migration, source, fs::Path()});
        enclosing = pieces.size() - 1;
        depth = 0;
        // A directory that becomes a junction only now keeps the trace going, because what lies
        // below it is still held by the older junction further up.
        if (!indexType.empty()) trace.clear();
      } else if (!indexType.empty()) {
        const fs::FileType replacing = file->FileType();
        if (replacing == fs::FileTypeFile || replacing == fs::FileTypeCollections) {
          // A file in a junction's place ends it, and all below it: it is a
          // file of the piece around, with nothing to carry over.
        } else if (present && !replace) {
          // The junction key is there without a type, so the junction is undone and its contents
          // go to the piece around it. With that piece at a and this node at a/b/c, the
          // destination is b/c and the source path stays empty.
          filesystem& outer = pieces[enclosing];
          if (!outer.migration) {
            outer.migration = indexNode;
            outer.migrationDestinationPath = path.TrimPrefix(outer.path).Copy();
          }
        } else {
          // The index has a junction here that the change leaves alone or replaces, so the indexed
          // type picks the backend.
          TARQO_ASSIGN_OR_RETURN(auto b, BackendOf(backends, indexType));
          TARQO_RETURN_IF_ERROR(InheritRevision(ctx, indexNode, inherited));
          pieces.push_back(filesystem{node, path.Copy(), b, indexNode, nullptr, fs::Path(), fs::Path()});
          enclosing = pieces.size() - 1;
          depth = 0;
        }
        trace.clear();
      }
    }
    if (const fs::FileTree::Children* children = node->ChildTrees()) {
      for (const auto& [name, child] : *children) {
        std::vector<treeTrace> next = trace;
        if (indexNode) next.push_back(treeTrace{name, indexNode->File()});
        buf.Push(name);
        Error err = collect(child, indexNode ? indexNode->Child(name) : nullptr, buf, depth + 1, std::move(next),
                            inherited, enclosing);
        buf.Pop();
        if (err) return err;
      }
    }
    return Error();
  }
};

}  // namespace

// Callers tell three answers apart: a type, a key without a string value ("" and true), which
// undoes a junction, and no key at all ("" and false).
std::pair<std::string, bool> getJunctionType(const fs::FilePtr& file) {
  if (!file || file->FileType() != fs::FileTypeDirectory) return {"", false};
  fs::FileMetadata m = file->Metadata();
  if (auto s = m.GetString("junction")) return {*s, true};
  return {"", m.HasValue("junction")};
}

Result<std::vector<filesystem>> breakTree(const Context& ctx, const Backends& backends, const fs::FileTreePtr& tree,
                                          const fs::FileTreePtr& index) {
  if (!tree) return std::vector<filesystem>();
  collector c{ctx, backends, {}};
  fs::PathBuffer buf;
  TARQO_RETURN_IF_ERROR(c.collect(tree, index, buf, 0, {}, std::nullopt, 0));
  std::vector<filesystem> pieces = std::move(c.pieces);
  if (pieces.size() > 1) {
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const filesystem& a, const filesystem& b) { return a.path.size() < b.path.size(); });
    for (size_t i = 0; i < pieces.size(); i++) {
      bool copied = false;
      for (size_t j = i + 1; j < pieces.size(); j++) {
        // With pieces at the root, a and a/b, the root is cut at a and at a/b, while a is cut at
        // b, its path relative to a.
        if (pieces[j].path.size() <= pieces[i].path.size() || !pieces[j].path.Contains(pieces[i].path)) continue;
        // The enclosing piece's tree is a copy: the caller's tree stays whole.
        if (!copied) {
          TARQO_ASSIGN_OR_RETURN(pieces[i].tree, pieces[i].tree->Clone());
          copied = true;
        }
        fs::Path rel = pieces[j].path.TrimPrefix(pieces[i].path);
        pieces[i].tree->Remove(rel);
        if (pieces[i].index) pieces[i].index->Remove(rel);
      }
    }
  }
  return pieces;
}

Result<fs::FileTreePtr> assembleTree(const std::vector<filesystem>& pieces) {
  if (pieces.empty()) return fs::FileTreePtr();
  if (!pieces[0].path.empty()) return Error::New("should never happen");
  fs::FileTreePtr root = pieces[0].tree;
  // Shorter paths come first, so a is in place before a/b is grafted into it. The root piece's own
  // tree is changed by this.
  for (size_t i = 1; i < pieces.size(); i++) root->PutTree(pieces[i].tree, pieces[i].path);
  return root;
}

}  // namespace tarqo::namespace2
