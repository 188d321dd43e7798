/*
 * Builds namespace entries and answers questions about their contents, metadata and revisions. A
 * FileBuilder gathers an entry's parts, while the wrappers and the merged file hold existing files
 * and change some of the answers without altering those files. Metadata is a linked chain of
 * layers: a lookup of one key walks from the newest layer and stops at the first one holding it,
 * while a decode of the whole chain starts at the oldest so that newer keys overwrite. The
 * contents accessors share one retrieval step and then cast the untyped value by its exact type,
 * which is why text is brought to std::string when it enters a builder.
 */
#include "storage/namespace2/fs/file.h"

#include "json/value.h"
#include "storage/namespace2/fs/record_target.h"
#include "utils/mapstruct/mapstruct.h"

#include <string_view>
#include <typeinfo>
#include <utility>

namespace tarqo::fs {

std::string ToString(FileType t) {
  switch (t) {
    case FileTypeDirectory:
      return "directory";
    case FileTypeFile:
      return "file";
    case FileTypeCollections:
      return "collections";
    case FileTypeDelete:
      return "delete";
  }
  // Reached for a number outside the enumerators: 7 cast to FileType gives "invalid file type 7".
  return Sprintf("invalid file type %d", static_cast<int>(t));
}

namespace {

// Text given as a C string or a view is kept as std::string, so that the
// lookups that expect text find it.
std::any NormalizeText(std::any v) {
  // any_cast matches the exact type only, so text left as a const char* would be missed by a cast
  // to std::string. Copying also frees the value from the caller's buffer. A null pointer becomes
  // an empty value, since std::string cannot be built from null.
  if (const auto* p = std::any_cast<const char*>(&v)) return *p ? std::any(std::string(*p)) : std::any();
  if (const auto* p = std::any_cast<char*>(&v)) return *p ? std::any(std::string(*p)) : std::any();
  if (const auto* p = std::any_cast<std::string_view>(&v)) return std::any(std::string(*p));
  return v;
}

// Retrieve returns a copy of the value, so an accessor may move out of what it receives while the
// files sharing these contents keep theirs.
class staticContents : public FileContents {
 public:
  explicit staticContents(std::any v) : value_(std::move(v)) {}
  Result<std::any> Retrieve(const Context&) const override { return value_; }

 private:
  std::any value_;
};

class fileWithMetadata : public FileWrapper {
 public:
  fileWithMetadata(FilePtr f, FileMetadata m) : FileWrapper(std::move(f)), metadata_(std::move(m)) {}
  FileMetadata Metadata() const override { return metadata_; }

 private:
  FileMetadata metadata_;
};

class fileWithRevision : public FileWrapper {
 public:
  fileWithRevision(FilePtr f, std::optional<std::string> current, std::optional<std::string> expected)
      : FileWrapper(std::move(f)), currentRevision_(std::move(current)), expectedRevision_(std::move(expected)) {}
  Result<std::optional<std::string>> CurrentRevision(const Context& ctx) const override {
    // No current revision here means "not given" and lets the wrapped file answer, whereas an
    // empty string counts as given.
    if (currentRevision_) return currentRevision_;
    return FileWrapper::CurrentRevision(ctx);
  }
  // The wrapped file's expected revision is hidden, also by none.
  std::optional<std::string> ExpectedRevision() const override { return expectedRevision_; }

 private:
  std::optional<std::string> currentRevision_;
  std::optional<std::string> expectedRevision_;
};

// Two versions of one file of the same type; overlay is the newer.
class mergedFile : public File {
 public:
  mergedFile(FilePtr base, FilePtr overlay) : base_(std::move(base)), overlay_(std::move(overlay)) {}
  std::shared_ptr<const FileContents> Contents() const override {
    // Only a null contents object falls back to the base. Overlay contents that retrieve as
    // nothing still hide the base's.
    auto c = overlay_->Contents();
    return c ? c : base_->Contents();
  }
  Result<std::optional<std::string>> CurrentRevision(const Context& ctx) const override {
    auto r = overlay_->CurrentRevision(ctx);
    // A failure is returned as it is, so that the base's older revision is not reported in its
    // place.
    if (!r.ok() || r->has_value()) return r;
    return base_->CurrentRevision(ctx);
  }
  std::optional<std::string> ExpectedRevision() const override {
    auto e = overlay_->ExpectedRevision();
    return e ? e : base_->ExpectedRevision();
  }
  fs::FileType FileType() const override { return overlay_->FileType(); }
  std::shared_ptr<const FileHistory> History() const override {
    auto h = overlay_->History();
    return h ? h : base_->History();
  }
  FileMetadata Metadata() const override {
    FileMetadata over = overlay_->Metadata();
    // Only the overlay's newest layer goes over the base chain, also when the base has no
    // metadata; FileMetadata::Merge would keep the whole other chain in that case.
    if (!over || !over.Data()) return base_->Metadata();
    return NewFileMetadata(base_->Metadata(), over.Data());
  }

 private:
  FilePtr base_;
  FilePtr overlay_;
};

// Data returns a reference, so the empty chain needs a null pointer that outlives the call. It is
// allocated once and not freed, which keeps it valid during static destruction.
const std::shared_ptr<const Metadata>& NoData() {
  static const auto* p = new std::shared_ptr<const Metadata>();
  return *p;
}

}  // namespace

// Metadata targets and layers.

std::optional<json::Json> AsJsonValue(const std::any& v) {
  // Each handle type needs its own cast because any_cast does not convert between related types. A
  // handle that holds no JSON value gives nothing.
  const json::File* f = std::any_cast<json::Json>(&v);
  if (!f) f = std::any_cast<json::File>(&v);
  if (!f) f = std::any_cast<json::Object>(&v);
  if (!f) f = std::any_cast<json::Array>(&v);
  if (!f || !f->IsJson()) return std::nullopt;
  return f->AsJson();
}

Error MapTarget::Decode(const std::any& source) {
  if (auto j = AsJsonValue(source); j && j->IsObject()) {
    j->AsObject().ForEach([&](std::string_view name, const json::File& value) {
      // Members that are not plain JSON values stay as json::File handles instead of being
      // dropped.
      m_->insert_or_assign(std::string(name), value.IsJson() ? std::any(value.AsJson()) : std::any(value));
    });
    return Error();
  }
  if (const auto* m = std::any_cast<MetadataMap>(&source)) {
    for (const auto& [k, v] : *m) m_->insert_or_assign(k, v);
    return Error();
  }
  // This map differs from MetadataMap in its comparator, which makes it another type that the cast
  // above does not match.
  if (const auto* m = std::any_cast<std::map<std::string, std::any>>(&source)) {
    for (const auto& [k, v] : *m) m_->insert_or_assign(k, v);
    return Error();
  }
  return Error::New("metadata: expected a map of names to values");
}

Error AnyTarget::Decode(const std::any& source) {
  *slot_ = source;
  return Error();
}

Error MapMetadata::Unmarshal(UnmarshalTarget& target) const { return target.Decode(std::any(map_)); }

// A key stored with an empty value is treated like an absent one, because Decode must not be
// called without a value.
Error MapMetadata::UnmarshalValue(std::string_view key, UnmarshalTarget& target) const {
  auto it = map_.find(key);
  // No source decodes to nothing.
  if (it == map_.end() || !it->second.has_value()) return Error();
  return target.Decode(it->second);
}

// A key stored with an empty value still gives an engaged result, so in a chain it hides the same
// key in older layers.
std::optional<std::any> MapMetadata::Value(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

// A link of the chain. It holds the older chain by value, which shares the older layers instead of
// copying them. data may be null, and walks must skip such a layer.
struct FileMetadata::Layer {
  FileMetadata prev;
  std::shared_ptr<const fs::Metadata> data;
};

FileMetadata NewFileMetadata(FileMetadata prev, std::shared_ptr<const Metadata> data) {
  return FileMetadata(std::make_shared<const FileMetadata::Layer>(
      FileMetadata::Layer{std::move(prev), std::move(data)}));
}

FileMetadata FileMetadata::Prev() const { return top_ ? top_->prev : FileMetadata(); }

const std::shared_ptr<const Metadata>& FileMetadata::Data() const { return top_ ? top_->data : NoData(); }

// Walks from newest to oldest. With layers {a: 1}, one without data, and {a: 2, b: 3}, key a gives
// 1 and key b gives 3. The returned pointer is owned by the chain and lasts only as long as its
// layers do. value may be null when only the layer matters.
const FileMetadata::Layer* FileMetadata::Holding(std::string_view key, std::any* value) const {
  for (const Layer* l = top_.get(); l; l = l->prev.top_.get()) {
    if (!l->data) continue;
    if (auto v = l->data->Value(key)) {
      if (value) *value = std::move(*v);
      return l;
    }
  }
  return nullptr;
}

std::optional<std::string> FileMetadata::GetString(std::string_view key) const {
  std::any v;
  if (!Holding(key, &v)) return std::nullopt;
  if (auto* s = std::any_cast<std::string>(&v)) return std::move(*s);
  if (auto j = AsJsonValue(v); j && j->IsString()) return std::string(j->Text());
  return std::nullopt;
}

std::optional<bool> FileMetadata::GetBool(std::string_view key) const {
  std::any v;
  if (!Holding(key, &v)) return std::nullopt;
  if (auto* b = std::any_cast<bool>(&v)) return *b;
  if (auto j = AsJsonValue(v); j && j->IsBool()) return j->BoolValue();
  return std::nullopt;
}

bool FileMetadata::HasValue(std::string_view key) const { return Holding(key, nullptr) != nullptr; }

// Recurses to the oldest layer before decoding its own. The first error stops the decode, and
// whatever older layers have already written stays in target.
Error FileMetadata::UnmarshalLayers(UnmarshalTarget& target) const {
  if (!top_) return Error();
  if (Error e = top_->prev.UnmarshalLayers(target)) return e;
  if (!top_->data) return Error();
  return top_->data->Unmarshal(target);
}

Error FileMetadata::Unmarshal(UnmarshalTarget& target) const {
  if (!top_) return Error();
  // Decoding layer by layer into an untyped slot would replace it each time and leave only the
  // newest layer. The layers are gathered in a map first: {a: 1, b: 2} under {b: 3} gives {a: 1,
  // b: 3}. The slot is written only once all have decoded, so an error leaves it unchanged.
  if (std::any* slot = target.UntypedSlot()) {
    MetadataMap m;
    MapTarget mt(&m);
    if (Error e = UnmarshalLayers(mt)) return e;
    *slot = std::move(m);
    return Error();
  }
  return UnmarshalLayers(target);
}

Error FileMetadata::UnmarshalKey(std::string_view key, UnmarshalTarget& target) const {
  const Layer* l = Holding(key, nullptr);
  if (!l) return Error();
  // data is not null here, since Holding passes over layers without it.
  return l->data->UnmarshalValue(key, target);
}

// Layers of other below its newest are left out when both chains have layers. For example, {x: 1}
// merged with a chain of {y: 2} under {x: 9} gives x as 9 and no y.
FileMetadata FileMetadata::Merge(const FileMetadata& other) const {
  if (!top_) return other;
  if (!other.top_) return *this;
  if (!other.top_->data) return *this;
  return NewFileMetadata(*this, other.top_->data);
}

std::string FileMetadata::JunctionType() const { return GetString("junction").value_or(""); }

bool FileMetadata::ReplaceContents() const { return GetBool("replace_contents").value_or(false); }

std::optional<apis::meta::v2::ObjectMeta> FileMetadata::Committer() const {
  apis::meta::v2::ObjectMeta meta;
  RecordTarget<apis::meta::v2::ObjectMeta> target(&meta);
  if (Unmarshal(target)) return std::nullopt;
  return meta;
}

// Builders.

std::shared_ptr<FileBuilder> FileBuilder::WithMetadataKey(std::string key, std::any value) {
  // The map is made at the first key, so a builder without keys of its own adds no empty layer to
  // its base chain.
  if (!metadata_) metadata_ = std::make_shared<MapMetadata>();
  metadata_->Map().insert_or_assign(std::move(key), NormalizeText(std::move(value)));
  return shared_from_this();
}

std::shared_ptr<FileBuilder> FileBuilder::WithMetadataKey(std::string key, const char* value) {
  // The explicit std::any selects the other overload; passing the bare pointer would call this one
  // again.
  return WithMetadataKey(std::move(key), std::any(value));
}

std::shared_ptr<FileBuilder> FileBuilder::WithMetadataMap(const MetadataMap& m) {
  for (const auto& [k, v] : m) WithMetadataKey(k, v);
  return shared_from_this();
}

std::shared_ptr<FileBuilder> FileBuilder::WithMetadata(FileMetadata chain) {
  baseMetadata_ = std::move(chain);
  // Drops the map instead of clearing it, because chains handed out earlier by Metadata may still
  // share it.
  metadata_.reset();
  return shared_from_this();
}

std::shared_ptr<FileBuilder> FileBuilder::WithExpectedRevision(std::string revision) {
  expectedRevision_ = std::move(revision);
  return shared_from_this();
}

std::shared_ptr<FileBuilder> FileBuilder::WithoutExpectedRevision() {
  expectedRevision_.reset();
  return shared_from_this();
}

std::shared_ptr<FileBuilder> FileBuilder::WithContents(std::any value) {
  // Null text or an empty value still makes a contents object, so Contents is not null but
  // retrieves as nothing. WithoutContents is what removes it.
  contents_ = std::make_shared<staticContents>(NormalizeText(std::move(value)));
  return shared_from_this();
}

std::shared_ptr<FileBuilder> FileBuilder::WithContents(const char* text) {
  return WithContents(std::any(text));
}

std::shared_ptr<FileBuilder> FileBuilder::WithoutContents() {
  contents_.reset();
  return shared_from_this();
}

Result<std::optional<std::string>> FileBuilder::CurrentRevision(const Context&) const {
  return std::optional<std::string>();
}

FileMetadata FileBuilder::Metadata() const {
  if (!metadata_) return baseMetadata_;
  return NewFileMetadata(baseMetadata_, metadata_);
}

// Builders are created under a shared_ptr because the With and Without calls use shared_from_this,
// which throws std::bad_weak_ptr on an object without such an owner.
std::shared_ptr<FileBuilder> NewDirectory() { return std::make_shared<FileBuilder>(FileTypeDirectory); }
std::shared_ptr<FileBuilder> NewFile() { return std::make_shared<FileBuilder>(FileTypeFile); }
std::shared_ptr<FileBuilder> NewCollections() { return std::make_shared<FileBuilder>(FileTypeCollections); }
std::shared_ptr<FileBuilder> DeleteFile() { return std::make_shared<FileBuilder>(FileTypeDelete); }

std::shared_ptr<FileBuilder> CopyFile(const FilePtr& file) {
  if (!file) return nullptr;
  auto b = std::make_shared<FileBuilder>(file->FileType());
  // When file is a builder with keys of its own, its map becomes a shared layer of this base. Keys
  // later set on that builder show in the copy too, while keys set on the copy go into a separate
  // map.
  b->baseMetadata_ = file->Metadata();
  b->contents_ = file->Contents();
  b->expectedRevision_ = file->ExpectedRevision();
  return b;
}

const FilePtr& EmptyDirectory() {
  static const auto* dir = new FilePtr(std::make_shared<FileBuilder>(FileTypeDirectory));
  return *dir;
}

Error NewInvalidTypeError(std::string msg) {
  // msg is needed twice, and arguments have no fixed order of evaluation, so the text is copied
  // before msg is moved.
  std::string text = msg;
  return Error::WithPayload(std::move(text), InvalidTypeError{std::move(msg)});
}

// Contents accessors.

namespace {
// The retrieved contents; nothing when there are none.
Result<std::any> Retrieved(const Context& ctx, const FilePtr& file) {
  if (!file) return std::any();
  auto c = file->Contents();
  if (!c) return std::any();
  return c->Retrieve(ctx);
}
}  // namespace

Result<std::optional<Bytes>> BytesContents(const Context& ctx, const FilePtr& file) {
  TARQO_ASSIGN_OR_RETURN(std::any v, Retrieved(ctx, file));
  if (!v.has_value()) return std::optional<Bytes>();
  if (auto* b = std::any_cast<Bytes>(&v)) return std::optional<Bytes>(std::move(*b));
  return NewInvalidTypeError("not a bytes array");
}

Result<std::optional<std::string>> StringContents(const Context& ctx, const FilePtr& file) {
  TARQO_ASSIGN_OR_RETURN(std::any v, Retrieved(ctx, file));
  if (!v.has_value()) return std::optional<std::string>();
  if (auto* s = std::any_cast<std::string>(&v)) return std::optional<std::string>(std::move(*s));
  // Bytes become text one for one, without any check of the encoding: 0x68, 0x69 gives "hi". The
  // reverse does not hold, as BytesContents rejects text.
  if (auto* b = std::any_cast<Bytes>(&v)) return std::optional<std::string>(std::string(b->begin(), b->end()));
  return NewInvalidTypeError("not a bytes array");
}

Result<json::Json> JsonContents(const Context& ctx, const FilePtr& file) {
  TARQO_ASSIGN_OR_RETURN(std::any v, Retrieved(ctx, file));
  if (!v.has_value()) return json::Json();
  // Text is not parsed, so contents holding the string "{}" fail with "not a json".
  if (auto j = AsJsonValue(v)) return *j;
  // An absent handle is no value either.
  if (const auto* f = std::any_cast<json::File>(&v); f && f->IsAbsent()) return json::Json();
  if (const auto* f = std::any_cast<json::Json>(&v); f && f->IsAbsent()) return json::Json();
  return NewInvalidTypeError("not a json");
}

// File operations.

std::string GetJunctionType(const FilePtr& file) {
  if (!file || file->FileType() != FileTypeDirectory) return "";
  return file->Metadata().JunctionType();
}

FilePtr SetFileMetadata(const FilePtr& file, const std::optional<MetadataMap>& m, bool keep) {
  if (!file) return nullptr;
  // No map and an empty map differ: without keep, no map gives an empty chain, while an empty map
  // gives a chain with one layer that holds no keys.
  if (!m) {
    if (keep) return file;
    return std::make_shared<fileWithMetadata>(file, FileMetadata());
  }
  FileMetadata base = keep ? file->Metadata() : FileMetadata();
  return std::make_shared<fileWithMetadata>(file, NewFileMetadata(base, std::make_shared<MapMetadata>(*m)));
}

FilePtr MergeFiles(const FilePtr& base, const FilePtr& overlay) {
  if (!overlay) return base;
  if (!base) return overlay;
  // With different types the overlay stands alone, so a delete marker over a file shows none of
  // that file's contents or metadata.
  if (base->FileType() != overlay->FileType()) return overlay;
  return std::make_shared<mergedFile>(base, overlay);
}

FilePtr SetFileRevision(const FilePtr& file, std::optional<std::string> current,
                        std::optional<std::string> expected) {
  return std::make_shared<fileWithRevision>(file, std::move(current), std::move(expected));
}

bool MatchRevisions(const std::optional<std::string>& expected, const std::optional<std::string>& current) {
  if (!expected) return true;
  // "*" fails only for a current revision that is the empty string; having none passes. Any other
  // expected value needs an equal current one: "5" matches "5", but neither "6" nor none, and ""
  // matches only "".
  if (*expected == "*") return !current || !current->empty();
  return current && *current == *expected;
}

}  // namespace tarqo::fs
