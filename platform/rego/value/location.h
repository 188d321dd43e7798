// Source positions of parsed nodes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace rego {

// A parsed source file: its name and text, shared by every location in it.
class SourceFile {
 public:
  SourceFile(std::string name, std::string text) : name_(std::move(name)), text_(std::move(text)) {}
  const std::string& Name() const { return name_; }
  const std::string& Text() const { return text_; }

  void Retain() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  std::string name_;
  std::string text_;
  mutable std::atomic<uint32_t> refs_{0};
};

// Where a node came from: file, 1-based row and column, and the byte range of
// its text. Nodes built in memory have no file and row 0.
class Location {
 public:
  Location() = default;
  Location(const SourceFile* file, int row, int col, int offset, int length)
      : file_(file), row_(row), col_(col), offset_(offset), length_(length) {
    if (file_) file_->Retain();
  }
  Location(const Location& o) : file_(o.file_), row_(o.row_), col_(o.col_), offset_(o.offset_), length_(o.length_) {
    if (file_) file_->Retain();
  }
  Location(Location&& o) noexcept
      : file_(std::exchange(o.file_, nullptr)), row_(o.row_), col_(o.col_), offset_(o.offset_), length_(o.length_) {}
  Location& operator=(const Location& o) {
    if (o.file_) o.file_->Retain();
    if (file_) file_->Release();
    file_ = o.file_;
    row_ = o.row_;
    col_ = o.col_;
    offset_ = o.offset_;
    length_ = o.length_;
    return *this;
  }
  Location& operator=(Location&& o) noexcept {
    if (this != &o) {
      if (file_) file_->Release();
      file_ = std::exchange(o.file_, nullptr);
      row_ = o.row_;
      col_ = o.col_;
      offset_ = o.offset_;
      length_ = o.length_;
    }
    return *this;
  }
  ~Location() {
    if (file_) file_->Release();
  }

  bool Valid() const { return row_ > 0; }
  int Row() const { return row_; }
  int Col() const { return col_; }
  int Offset() const { return offset_; }
  int Length() const { return length_; }
  const SourceFile* Source() const { return file_; }
  std::string_view File() const { return file_ ? std::string_view(file_->Name()) : std::string_view(); }
  // The node's source text.
  std::string_view Text() const {
    if (!file_) return {};
    return std::string_view(file_->Text()).substr(offset_, length_);
  }
  // "file:row", or "row" alone when there is no file name (as errors print it).
  std::string String() const;

  // A location spanning from this one to the end of `end`.
  Location To(const Location& end) const;
  Location WithLength(int length) const { return Location(file_, row_, col_, offset_, length); }

 private:
  const SourceFile* file_ = nullptr;
  int32_t row_ = 0;
  int32_t col_ = 0;
  int32_t offset_ = 0;
  int32_t length_ = 0;
};

}  // namespace rego
