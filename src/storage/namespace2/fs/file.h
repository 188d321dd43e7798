// Namespace entries: file types, the File interface with its lazily retrieved
// contents, layered metadata and revisions, the mutable FileBuilder, and the
// wrappers and merge that put new metadata or revisions over an existing file.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/v2/meta.h"
#include "utils/ferrors/result.h"
#include "utils/sprintf.h"

namespace tarqo {
class Context;
}
namespace tarqo::json {
class Json;
}

namespace tarqo::fs {

class FileTree;
class File;
using FilePtr = std::shared_ptr<const File>;

// A byte list (Go's []byte); contents and metadata tell it apart from text.
using Bytes = std::vector<uint8_t>;
// The content backend named by a junction directory's "junction" metadata.
using JunctionType = std::string;
// A metadata layer's keys with their untyped values.
using MetadataMap = std::map<std::string, std::any, std::less<>>;

enum FileType : int {
  FileTypeDirectory = 0,
  FileTypeFile = 1,
  // The contents is a whole JSON resource tree.
  FileTypeCollections = 2,
  // A change-tree marker: the entry at this place is to be removed.
  FileTypeDelete = 3,
};
// "directory", "file", "collections", "delete", else "invalid file type %d".
std::string ToString(FileType t);
inline FmtArg ToFmtArg(FileType t) { return FmtArg::Stringer(ToString(t), "fs.FileType"); }

// The contents of a file, retrieved on demand. Retrieve gives a JSON document
// value, a resource tree, a text (std::string), a byte list (Bytes) or nothing.
class FileContents {
 public:
  virtual ~FileContents() = default;
  virtual Result<std::any> Retrieve(const Context& ctx) const = 0;
};

class FileLoader;
// Batches of loaders by a key of each contents kind's choice.
using FileLoaders = std::map<std::string, std::shared_ptr<FileLoader>, std::less<>>;

// Contents that can be loaded together with others: Load registers the
// contents in the batch held under its key (creating the batch), and the
// storage then runs each batch's own Load.
class FileLoader {
 public:
  virtual ~FileLoader() = default;
  virtual void Load(const Context& ctx, FileLoaders& loaders) = 0;
};

// The change history of a stored entry (implemented by the storage).
class FileHistory {
 public:
  virtual ~FileHistory() = default;
  virtual int64_t LastChangeIndexRevision() const = 0;
  virtual std::optional<int64_t> PreviousChangeIndexRevision() const = 0;
  virtual Result<FilePtr> PreviousFile(const Context& ctx) const = 0;
};

// Where metadata decodes to (the target of Go's Unmarshal): a record, a map of
// names to values, or an untyped slot.
class UnmarshalTarget {
 public:
  virtual ~UnmarshalTarget() = default;
  // Decodes one source value into the target. Never called with no value.
  virtual Error Decode(const std::any& source) = 0;
  // The slot when the target is an untyped value, else null.
  virtual std::any* UntypedSlot() { return nullptr; }
};

// Decodes into a map of names to values: a source map's keys (or a JSON
// object's members, as json::Json values) replace the map's, so decoding
// layers oldest first leaves the newest values.
class MapTarget : public UnmarshalTarget {
 public:
  explicit MapTarget(MetadataMap* m) : m_(m) {}
  Error Decode(const std::any& source) override;

 private:
  MetadataMap* m_;
};

// An untyped slot (Go's *interface{}): decoding a whole chain into it gives
// the map of all keys; decoding one value stores that value.
class AnyTarget : public UnmarshalTarget {
 public:
  explicit AnyTarget(std::any* slot) : slot_(slot) {}
  Error Decode(const std::any& source) override;
  std::any* UntypedSlot() override { return slot_; }

 private:
  std::any* slot_;
};

// One layer of metadata.
class Metadata {
 public:
  virtual ~Metadata() = default;
  // Decodes the whole layer into target.
  virtual Error Unmarshal(UnmarshalTarget& target) const = 0;
  // Decodes one key's value into target; an absent key leaves it unchanged.
  virtual Error UnmarshalValue(std::string_view key, UnmarshalTarget& target) const = 0;
  // The key's value, or nothing when the key is absent.
  virtual std::optional<std::any> Value(std::string_view key) const = 0;
};

// The metadata layer of this component: a map of keys to untyped values.
class MapMetadata : public Metadata {
 public:
  MapMetadata() = default;
  explicit MapMetadata(MetadataMap m) : map_(std::move(m)) {}
  Error Unmarshal(UnmarshalTarget& target) const override;
  Error UnmarshalValue(std::string_view key, UnmarshalTarget& target) const override;
  std::optional<std::any> Value(std::string_view key) const override;

  const MetadataMap& Map() const noexcept { return map_; }
  MetadataMap& Map() noexcept { return map_; }

 private:
  MetadataMap map_;
};

// A metadata chain, newest layer first. The empty chain (a default-constructed
// FileMetadata) is a file without metadata: its lookups find nothing and its
// decodes succeed without touching the target. Chains are immutable and
// shared between files.
class FileMetadata {
 public:
  FileMetadata() = default;
  explicit operator bool() const noexcept { return top_ != nullptr; }

  // The layers below the newest one, and the newest layer's data (may be null).
  FileMetadata Prev() const;
  const std::shared_ptr<const Metadata>& Data() const;

  // The newest layer holding key answers: its value when it is a text (or a
  // JSON string), else nothing (older layers are not consulted then).
  std::optional<std::string> GetString(std::string_view key) const;
  // Likewise for a boolean (or a JSON boolean).
  std::optional<bool> GetBool(std::string_view key) const;
  // Whether some layer holds key, whatever its value.
  bool HasValue(std::string_view key) const;
  // Decodes every layer into target, oldest first, so newer keys win; into an
  // untyped slot, the slot receives the map of all keys.
  Error Unmarshal(UnmarshalTarget& target) const;
  // The newest layer holding key decodes its value into target; no layer
  // holding it leaves target unchanged.
  Error UnmarshalKey(std::string_view key, UnmarshalTarget& target) const;
  // Other's newest layer over this chain (either chain alone when the other
  // is empty; this chain when other's newest layer has no data).
  FileMetadata Merge(const FileMetadata& other) const;
  // The "junction" text, "" when there is none.
  std::string JunctionType() const;
  // The "replace_contents" flag, false when there is none.
  bool ReplaceContents() const;
  // Who created and last changed the entry: the chain decoded by Unmarshal
  // into a new record (an empty one for a file without metadata); nothing
  // when the chain does not decode into it.
  std::optional<apis::meta::v2::ObjectMeta> Committer() const;

  friend FileMetadata NewFileMetadata(FileMetadata prev, std::shared_ptr<const Metadata> data);

 private:
  struct Layer;
  explicit FileMetadata(std::shared_ptr<const Layer> l) : top_(std::move(l)) {}
  // The newest layer that holds key, or null.
  const Layer* Holding(std::string_view key, std::any* value) const;
  Error UnmarshalLayers(UnmarshalTarget& target) const;

  std::shared_ptr<const Layer> top_;
};

// A new layer with data over prev.
FileMetadata NewFileMetadata(FileMetadata prev, std::shared_ptr<const Metadata> data);

// Every namespace entry. Files are shared by reference between trees and tasks
// and are only read once they are in a tree.
class File {
 public:
  virtual ~File() = default;
  // The contents, or null (directories, delete markers).
  virtual std::shared_ptr<const FileContents> Contents() const = 0;
  // The revision the stored entry has now, or nothing.
  virtual Result<std::optional<std::string>> CurrentRevision(const Context& ctx) const = 0;
  // The revision a write requires the stored entry to have: "*" when it must
  // exist, "" when it must not, nothing when the write is unconditional.
  virtual std::optional<std::string> ExpectedRevision() const = 0;
  virtual fs::FileType FileType() const = 0;
  virtual std::shared_ptr<const FileHistory> History() const = 0;
  virtual FileMetadata Metadata() const = 0;
};

// A file that answers as another one does: the base of files that change
// one answer of a file they wrap.
class FileWrapper : public File {
 public:
  explicit FileWrapper(std::shared_ptr<const File> file) : file_(std::move(file)) {}
  std::shared_ptr<const FileContents> Contents() const override { return file_->Contents(); }
  Result<std::optional<std::string>> CurrentRevision(const Context& ctx) const override {
    return file_->CurrentRevision(ctx);
  }
  std::optional<std::string> ExpectedRevision() const override { return file_->ExpectedRevision(); }
  fs::FileType FileType() const override { return file_->FileType(); }
  std::shared_ptr<const FileHistory> History() const override { return file_->History(); }
  FileMetadata Metadata() const override { return file_->Metadata(); }

 private:
  std::shared_ptr<const File> file_;
};

// The mutable form of a File. Its With and Without operations change the
// builder and return it, so calls chain:
//   NewFile()->WithContents(std::string("x"))->WithMetadataKey("k", true)
// A builder must not be changed while other tasks read it.
class FileBuilder : public File, public std::enable_shared_from_this<FileBuilder> {
 public:
  explicit FileBuilder(fs::FileType t) : fileType_(t) {}

  // Sets one key in the builder's own map (text given as const char* or
  // string_view is stored as std::string).
  std::shared_ptr<FileBuilder> WithMetadataKey(std::string key, std::any value);
  std::shared_ptr<FileBuilder> WithMetadataKey(std::string key, const char* value);
  std::shared_ptr<FileBuilder> WithMetadataMap(const MetadataMap& m);
  // Makes chain the base and drops every key set so far.
  std::shared_ptr<FileBuilder> WithMetadata(FileMetadata chain);
  std::shared_ptr<FileBuilder> WithExpectedRevision(std::string revision);
  std::shared_ptr<FileBuilder> WithoutExpectedRevision();
  // Contents already in memory.
  std::shared_ptr<FileBuilder> WithContents(std::any value);
  std::shared_ptr<FileBuilder> WithContents(const char* text);
  std::shared_ptr<FileBuilder> WithoutContents();
  // PutFile of this builder into tree at NewPath(path); gives the node.
  std::shared_ptr<FileTree> PutInto(FileTree& tree, std::string_view path);

  std::shared_ptr<const FileContents> Contents() const override { return contents_; }
  // Always no revision.
  Result<std::optional<std::string>> CurrentRevision(const Context& ctx) const override;
  std::optional<std::string> ExpectedRevision() const override { return expectedRevision_; }
  fs::FileType FileType() const override { return fileType_; }
  std::shared_ptr<const FileHistory> History() const override { return nullptr; }
  // The base chain when no key was set, else a layer holding the builder's own
  // map (keys set later show through it) over the base chain.
  FileMetadata Metadata() const override;

 private:
  friend std::shared_ptr<FileBuilder> CopyFile(const FilePtr& file);
  fs::FileType fileType_;
  std::optional<std::string> expectedRevision_;
  std::shared_ptr<const FileContents> contents_;
  FileMetadata baseMetadata_;
  std::shared_ptr<MapMetadata> metadata_;
};

std::shared_ptr<FileBuilder> NewDirectory();
std::shared_ptr<FileBuilder> NewFile();
std::shared_ptr<FileBuilder> NewCollections();
std::shared_ptr<FileBuilder> DeleteFile();
// A builder with file's type, metadata chain (as base), contents and expected
// revision; no keys of its own, no current revision, no history.
std::shared_ptr<FileBuilder> CopyFile(const FilePtr& file);

// The directory every tree node without a file of its own reads as.
const FilePtr& EmptyDirectory();

// The error of contents of the wrong kind; its message is msg.
struct InvalidTypeError {
  std::string msg;
};
Error NewInvalidTypeError(std::string msg);

// A file's contents as a byte list, as text, or as a JSON document value.
// No contents, or contents that retrieve as nothing, give nothing (for
// JsonContents an absent handle). Contents of another kind fail with an
// InvalidTypeError: "not a bytes array", "not a json".
Result<std::optional<Bytes>> BytesContents(const Context& ctx, const FilePtr& file);
Result<std::optional<std::string>> StringContents(const Context& ctx, const FilePtr& file);
Result<json::Json> JsonContents(const Context& ctx, const FilePtr& file);

// The JSON document value an untyped value holds (a json::Json, or a
// json::File, Object or Array handle holding a JSON value), if any.
std::optional<json::Json> AsJsonValue(const std::any& v);

// The junction type of a directory; "" for other files.
std::string GetJunctionType(const FilePtr& file);
// file with a new metadata layer holding m over its own chain (keep) or over
// nothing; without m, keep gives file itself and otherwise file without metadata.
FilePtr SetFileMetadata(const FilePtr& file, const std::optional<MetadataMap>& m, bool keep);
// The merge of two versions of one file, overlay the newer: either alone when
// the other is null, overlay when the types differ, else a merged file.
FilePtr MergeFiles(const FilePtr& base, const FilePtr& overlay);
// file reporting the given current revision (when given) and expected
// revision (always, none included).
FilePtr SetFileRevision(const FilePtr& file, std::optional<std::string> current,
                        std::optional<std::string> expected);
// Whether a current revision satisfies an expected one.
bool MatchRevisions(const std::optional<std::string>& expected, const std::optional<std::string>& current);

}  // namespace tarqo::fs
