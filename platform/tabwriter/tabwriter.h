// An elastic-tabstop table writer: cells end at tabs, and each column of a run
// of consecutive lines that have that column is padded to its widest cell
// (counted in characters, not bytes) plus the padding. The text after a
// line's last tab is not part of a column and is written unpadded. Nothing is
// written until a line without tabs arrives or Flush is called.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace tabwriter {

enum Flags : unsigned {
  kAlignRight = 1u << 0,           // pad on the left
  kDiscardEmptyColumns = 1u << 1,  // columns holding only empty cells get no width
  kTabIndent = 1u << 2,            // leading empty cells are padded with tabs
  kDebug = 1u << 3,                // "|" between columns
};

class Writer {
 public:
  // padchar '\t' pads with tabs of `tabwidth` (and forces left alignment).
  Writer(std::ostream& out, int minwidth, int tabwidth, int padding, char padchar, unsigned flags = 0);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Write(std::string_view text);
  // Writes everything buffered; the writer can be used again afterwards.
  void Flush();

 private:
  struct Cell {
    size_t size = 0;   // bytes
    size_t width = 0;  // characters
    bool htab = false;
  };
  void Reset();
  void UpdateWidth();
  size_t TerminateCell(bool htab);
  size_t Format(size_t pos, size_t line0, size_t line1);
  size_t WriteLines(size_t pos, size_t line0, size_t line1);
  void WritePadding(size_t textw, size_t cellw, bool useTabs);

  std::ostream& out_;
  size_t minwidth_, tabwidth_, padding_;
  char padchar_;
  unsigned flags_;
  std::string buf_;
  size_t pos_ = 0;  // start of the current cell's unmeasured text in buf_
  Cell cell_;
  std::vector<std::vector<Cell>> lines_;
  std::vector<size_t> widths_;
};

}  // namespace tabwriter
