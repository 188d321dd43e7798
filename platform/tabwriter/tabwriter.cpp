#include "tabwriter/tabwriter.h"

#include <algorithm>
#include <ostream>

namespace tabwriter {

namespace {
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;  // count every byte that starts a character
  }
  return n;
}
}  // namespace

Writer::Writer(std::ostream& out, int minwidth, int tabwidth, int padding, char padchar, unsigned flags)
    : out_(out),
      minwidth_(minwidth > 0 ? static_cast<size_t>(minwidth) : 0),
      tabwidth_(tabwidth > 0 ? static_cast<size_t>(tabwidth) : 0),
      padding_(padding > 0 ? static_cast<size_t>(padding) : 0),
      padchar_(padchar),
      flags_(padchar == '\t' ? flags & ~kAlignRight : flags) {
  Reset();
}

void Writer::Reset() {
  buf_.clear();
  pos_ = 0;
  cell_ = Cell{};
  lines_.clear();
  widths_.clear();
  lines_.emplace_back();
}

void Writer::UpdateWidth() {
  cell_.width += RuneCount(std::string_view(buf_).substr(pos_));
  pos_ = buf_.size();
}

size_t Writer::TerminateCell(bool htab) {
  cell_.htab = htab;
  lines_.back().push_back(cell_);
  cell_ = Cell{};
  return lines_.back().size();
}

void Writer::Write(std::string_view text) {
  size_t n = 0;  // start of text not yet appended to buf_
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch != '\t' && ch != '\v' && ch != '\n' && ch != '\f') continue;
    buf_.append(text.substr(n, i - n));
    cell_.size += i - n;
    UpdateWidth();
    n = i + 1;
    size_t ncells = TerminateCell(ch == '\t');
    if (ch == '\n' || ch == '\f') {
      lines_.emplace_back();
      // A line with a single cell cannot shape the columns of later lines
      // (a line's last cell is never part of a column), so all can go out.
      if (ch == '\f' || ncells == 1) {
        Flush();
        if (ch == '\f' && (flags_ & kDebug)) out_ << "---\n";
      }
    }
  }
  buf_.append(text.substr(n));
  cell_.size += text.size() - n;
}

void Writer::Flush() {
  if (cell_.size > 0) {
    UpdateWidth();
    TerminateCell(false);
  }
  Format(0, 0, lines_.size());
  Reset();
}

size_t Writer::Format(size_t pos, size_t line0, size_t line1) {
  size_t column = widths_.size();
  for (size_t thisLine = line0; thisLine < line1; ++thisLine) {
    if (column + 1 >= lines_[thisLine].size()) continue;
    // This line has a cell in this column: write the lines before the block,
    // then measure the block of consecutive lines that have the column.
    pos = WriteLines(pos, line0, thisLine);
    line0 = thisLine;
    size_t width = minwidth_;
    bool discardable = true;
    for (; thisLine < line1; ++thisLine) {
      const auto& line = lines_[thisLine];
      if (column + 1 >= line.size()) break;
      const Cell& c = line[column];
      width = std::max(width, c.width + padding_);
      if (c.width > 0 || c.htab) discardable = false;
    }
    if (discardable && (flags_ & kDiscardEmptyColumns)) width = 0;
    widths_.push_back(width);
    pos = Format(pos, line0, thisLine);
    widths_.pop_back();
    line0 = thisLine;
  }
  return WriteLines(pos, line0, line1);
}

size_t Writer::WriteLines(size_t pos, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const auto& line = lines_[i];
    bool useTabs = flags_ & kTabIndent;
    for (size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      if (j > 0 && (flags_ & kDebug)) out_ << '|';
      if (c.size == 0) {
        if (j < widths_.size()) WritePadding(c.width, widths_[j], useTabs);
        continue;
      }
      useTabs = false;
      if (!(flags_ & kAlignRight)) {
        out_.write(buf_.data() + pos, static_cast<std::streamsize>(c.size));
        pos += c.size;
        if (j < widths_.size()) WritePadding(c.width, widths_[j], false);
      } else {
        if (j < widths_.size()) WritePadding(c.width, widths_[j], false);
        out_.write(buf_.data() + pos, static_cast<std::streamsize>(c.size));
        pos += c.size;
      }
    }
    if (i + 1 == lines_.size()) {
      // The last buffered line has no line end yet: write what it holds.
      out_.write(buf_.data() + pos, static_cast<std::streamsize>(cell_.size));
      pos += cell_.size;
    } else {
      out_ << '\n';
    }
  }
  return pos;
}

void Writer::WritePadding(size_t textw, size_t cellw, bool useTabs) {
  if (padchar_ == '\t' || useTabs) {
    if (tabwidth_ == 0) return;  // tabs without width cannot pad
    cellw = (cellw + tabwidth_ - 1) / tabwidth_ * tabwidth_;
    size_t n = cellw > textw ? cellw - textw : 0;
    out_ << std::string((n + tabwidth_ - 1) / tabwidth_, '\t');
    return;
  }
  if (cellw > textw) out_ << std::string(cellw - textw, padchar_);
}

}  // namespace tabwriter
