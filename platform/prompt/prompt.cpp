/*
 * Asks questions on a terminal and hands back the answer or an error. The interactive prompts
 * share one loop: RawMode switches the input terminal, KeyReader turns its bytes into Key values,
 * a render lambda rebuilds the whole frame from local state, and Draw puts it over the previous
 * one. Once drawn, a question closes through Finish, or through Abandon when reading fails or the
 * user gives up. The line prompts further down skip that loop and lean on a stream or on the
 * terminal's own line editing. Between calls, only the error objects and the failure hooks
 * persist.
 */
#include "prompt/prompt.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"
#include "utils/terminal.h"
#include "utils/utf8.h"

namespace prompt {

using tarqo::Error;
using tarqo::Result;

namespace {

// Terminal sequences.
constexpr const char* kClearBelow = "\r\033[J";
constexpr const char* kHideCursor = "\033[?25l";
constexpr const char* kShowCursor = "\033[?25h";
constexpr const char* kBold = "\033[1m";
constexpr const char* kFaint = "\033[2m";
constexpr const char* kRed = "\033[31m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kCyan = "\033[36m";
constexpr const char* kReset = "\033[0m";

// Go's texts for errno values are the C ones with a lower-case first letter.
Error ErrnoError(int err) {
  std::string text = std::strerror(err);
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::New(text);
}

// Puts the input terminal into raw mode and restores it when destroyed.
class RawMode {
 public:
  // On failure err_ is set and active_ stays false, so the caller must check error() before it
  // reads keys.
  explicit RawMode(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) {
      err_ = ErrnoError(errno);
      return;
    }
    termios raw = saved_;
    // With ICRNL off Enter arrives as "\r", and with ISTRIP off bytes keep the eighth bit that
    // UTF-8 needs. c_oflag is not touched, so line ends in a drawn frame are still handled as the
    // terminal was set up.
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    // Without ISIG, Ctrl-C is delivered as byte 3 instead of raising a signal, so the prompt can
    // clean up and return ErrInterrupt. Without ICANON, bytes arrive as they are typed, not a line
    // at a time.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    raw.c_cflag |= CS8;
    // A read blocks until at least one byte is there, so a read of 0 bytes means the input has
    // ended and not that nothing was typed.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd_, TCSANOW, &raw) != 0) {
      err_ = ErrnoError(errno);
      return;
    }
    active_ = true;
  }
  ~RawMode() {
    // Runs on every return from a prompt, errors included. It writes back nothing when the
    // constructor failed.
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
  }
  const Error& error() const { return err_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
  Error err_;
};

// A write may take only part of the string, so the loop goes on from the offset reached and
// retries when a signal interrupts it.
void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a terminal that cannot be drawn on still lets the user answer
    }
    off += static_cast<size_t>(n);
  }
}

// What a key means, apart from the bytes behind it: the up arrow and Ctrl-P both give Up, so the
// prompts need only one case.
enum class KeyKind { Char, Enter, Backspace, Up, Down, Left, Right, Tab, Interrupt, EndOfInput, ClearLine, Other };

struct Key {
  KeyKind kind = KeyKind::Other;
  std::string text;  // the character (UTF-8) for Char
};

// Decodes keys from the raw byte stream of the terminal.
class KeyReader {
 public:
  explicit KeyReader(int fd) : fd_(fd) {}

  // Returns one key per call and keeps the bytes after it. If a read brings "ab\r", three calls
  // give Char a, Char b and Enter, and only the first of them touches the descriptor.
  Result<Key> Next() {
    while (true) {
      if (!pending_.empty()) {
        size_t used = 0;
        Key k;
        if (Decode(&k, &used)) {
          pending_.erase(0, used);
          return k;
        }
      }
      // An incomplete sequence waits briefly for the rest; a lone escape is dropped.
      if (!pending_.empty() && !Readable(pending_[0] == '\033' ? 50 : 1000)) {
        // Only an escape is given up after the wait. An unfinished UTF-8 character stays in
        // pending_ and falls through to the blocking read below.
        if (pending_[0] == '\033') {
          pending_.erase(0, 1);
          continue;
        }
      }
      char buf[64];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError(errno);
      }
      if (n == 0) return ErrEOF();
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  // Also true on a hang-up or error, which poll reports unasked; the read that follows then finds
  // out which it was.
  bool Readable(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
  }

  // True when pending_ starts with a whole key.
  bool Decode(Key* k, size_t* used) {
    // Needs a non-empty pending_, which Next checks. A false result consumes nothing and makes
    // Next fetch more bytes.
    unsigned char c = static_cast<unsigned char>(pending_[0]);
    *used = 1;
    switch (c) {
      case 3: k->kind = KeyKind::Interrupt; return true;
      case 4: k->kind = KeyKind::EndOfInput; return true;
      case '\r':
      case '\n': k->kind = KeyKind::Enter; return true;
      case 127:
      case 8: k->kind = KeyKind::Backspace; return true;
      case '\t': k->kind = KeyKind::Tab; return true;
      case 14: k->kind = KeyKind::Down; return true;  // Ctrl-N
      case 16: k->kind = KeyKind::Up; return true;    // Ctrl-P
      case 21: k->kind = KeyKind::ClearLine; return true;  // Ctrl-U
      case 27: {
        // An escape alone may be the Escape key or the start of an arrow key; returning false lets
        // Next wait briefly to tell them apart.
        if (pending_.size() < 2) return false;
        // Only the escape is consumed here, so in "\033x" the x comes out of the next call as a
        // character of its own.
        if (pending_[1] != '[' && pending_[1] != 'O') {
          k->kind = KeyKind::Other;
          return true;
        }
        // CSI/SS3: parameters, then a final byte in 0x40..0x7e.
        size_t i = 2;
        while (i < pending_.size() && !(pending_[i] >= 0x40 && pending_[i] <= 0x7e)) ++i;
        if (i >= pending_.size()) return false;
        *used = i + 1;
        // For "\033[B" the final byte is at index 2, so 3 bytes are used and the key is Down.
        // "\033[3~" uses 4 bytes and gives Other, which keeps its tail from being typed into the
        // answer.
        switch (pending_[i]) {
          case 'A': k->kind = KeyKind::Up; break;
          case 'B': k->kind = KeyKind::Down; break;
          case 'C': k->kind = KeyKind::Right; break;
          case 'D': k->kind = KeyKind::Left; break;
          default: k->kind = KeyKind::Other; break;
        }
        return true;
      }
      default: break;
    }
    // The remaining control bytes are swallowed one at a time, so they never become part of an
    // answer.
    if (c < 0x20) {
      k->kind = KeyKind::Other;
      return true;
    }
    // The high bits of the first byte give the length: 0xC3 shifted right by 5 is 6, so "é" (C3
    // A9) takes 2 bytes. A stray continuation byte or an invalid first byte counts as one byte, so
    // decoding always moves on.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (pending_.size() < len) return false;
    k->kind = KeyKind::Char;
    k->text = pending_.substr(0, len);
    *used = len;
    return true;
  }

  int fd_;
  // Bytes read but not yet returned; it can hold several keys or the first part of one.
  std::string pending_;
};

// Removes one whole UTF-8 character: for "é" (C3 A9) the continuation byte A9 goes first, then C3
// ends the loop. An empty string is left as it is.
void PopRune(std::string& s) {
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.back());
    s.pop_back();
    if ((c & 0xC0) != 0x80) break;
  }
}

// Counts the bytes that are not continuation bytes, so "s3crét" is 7 bytes long but counts as 6.
size_t RuneCount(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Folds byte by byte, so in the default C locale only ASCII letters change.
std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Draws the current frame: the question line with the cursor at its end, and
// any lines below it.
void Draw(int fd, const std::string& line, size_t visibleWidth, const std::vector<std::string>& below) {
  // Expects the cursor on the question line and leaves it there, which is what lets the next
  // frame, Finish or Abandon clear everything from that line down. Entries of `below` must hold no
  // line end, since the way back up is below.size() rows. With two entries and a width of 7 the
  // string ends in "\033[2A\r\033[7C".
  std::string s = kClearBelow + line;
  for (const auto& b : below) s += "\n" + b;
  if (!below.empty()) s += "\033[" + std::to_string(below.size()) + "A";
  s += "\r";
  // Skipped for 0 because terminals take a count of 0 as 1, which would put the cursor one column
  // too far right.
  if (visibleWidth > 0) s += "\033[" + std::to_string(visibleWidth) + "C";
  WriteAll(fd, s);
}

// Every text a prompt draws besides its own controls (labels, defaults,
// options, what is typed) on one line, escaped: a title from a service must
// not move the cursor or reorder the line.
std::string Shown(const std::string& text) { return tarqo::EscapeTerminal(text); }

// What stays on the screen once answered, and a check's message: shown as
// every message is, URL passwords masked too.
std::string ShownMessage(const std::string& text) { return tarqo::ShownText(text, tarqo::Layout::Escaped); }

// Labels may bring their own colon ("number:"); the prompt then adds none.
std::string Bare(const std::string& label) {
  // Takes off a single colon, before escaping. The empty check must come first, as back() on an
  // empty string is undefined.
  return Shown(!label.empty() && label.back() == ':' ? label.substr(0, label.size() - 1) : label);
}

// The label as an answered question shows it: with one colon, or with the
// question mark it ends in.
std::string Answered(const std::string& label) {
  // "number:" and "number" both come out as "number:", while "Sure?" stays "Sure?".
  return !label.empty() && label.back() == '?' ? Shown(label) : Bare(label) + ":";
}

// Replaces the question and the lines below it with one line, and leaves the cursor on the next.
// It does not bring back a hidden cursor; Select does that itself.
void Finish(int fd, const std::string& label, const std::string& answer) {
  WriteAll(fd, std::string(kClearBelow) + kGreen + "\u2714" + kReset + " " + kBold + Answered(label) + kReset + " " +
                   ShownMessage(answer) + "\n");
}

// Always shows the cursor again, because Select hides it; for the other prompts this changes
// nothing.
void Abandon(int fd, const std::string& label) {
  WriteAll(fd, std::string(kClearBelow) + kRed + "\u2717" + kReset + " " + Shown(label) + "\n" + kShowCursor);
}

// A null `err` stands for standard error and an empty `exit` for std::exit. Both are read and
// written under `mu`.
struct FailureHooks {
  std::mutex mu;
  std::ostream* err = nullptr;
  std::function<void(int)> exit;
};

FailureHooks& Hooks() {
  // Never deleted, so the hooks can still be used while static objects are being destroyed.
  static auto* hooks = new FailureHooks();
  return *hooks;
}

}  // namespace

// Built on first use and never destroyed, so the reference stays valid for the whole run. The
// other error functions here work the same way.
const Error& ErrInterrupt() {
  static const Error* err = new Error(Error::New("^C"));
  return *err;
}

const Error& ErrNoMatch() {
  static const Error* err = new Error(Error::New("inputs do not match"));
  return *err;
}

const Error& ErrEndOfLines() {
  static const Error* err = new Error(Error::New("EOF"));
  return *err;
}

const Error& ErrEOF() {
  static const Error* err = new Error(Error::New("^D"));
  return *err;
}

Validator Required() {
  return [](const std::string& v) -> Error {
    // Only the empty string is refused; an answer of spaces passes. The empty Error returned below
    // means the answer is accepted.
    if (v.empty()) return Error::New("Value is required");
    return {};
  };
}

Suggester ContainsSuggester(std::vector<std::string> list) {
  // The list moves into the closure, so the suggester does not depend on the caller's vector. An
  // empty text would match every item, but Input does not ask for suggestions then.
  return [list = std::move(list)](const std::string& typed) {
    std::vector<std::string> out;
    std::string needle = Lower(typed);
    for (const auto& item : list) {
      if (Lower(item).find(needle) != std::string::npos) out.push_back(item);
    }
    return out;
  };
}

Result<std::string> Input(const InputSpec& spec, Terminal t) {
  // Declared first so that its destructor restores the terminal on every return below.
  RawMode raw(t.in);
  if (raw.error()) return raw.error();
  KeyReader keys(t.in);
  std::string text;
  std::string problem;  // the check's message for the last answer
  std::vector<std::string> candidates;
  // -1 means none is picked, and Enter then submits the typed text. Any other value is an index
  // into `candidates`.
  int chosen = -1;  // candidate picked with the arrow keys
  bool useSuggest = spec.suggest && !spec.hidden;
  bool showDefault = !spec.hidden && !spec.defaultValue.empty();

  auto render = [&] {
    const std::string shownDefault = Shown(spec.defaultValue);
    // The same text as `head` without the colour codes, since only visible characters move the
    // cursor; change both together. Label "number:" with default "0" gives "? number [0]: ", so
    // the cursor goes to column 14 plus the typed characters.
    std::string plainHead = "? " + Bare(spec.label) + (showDefault ? " [" + shownDefault + "]" : "") + ": ";
    std::string head = std::string(kCyan) + "?" + kReset + " " + kBold + Bare(spec.label) + kReset +
                       (showDefault ? std::string(" ") + kFaint + "[" + shownDefault + "]" + kReset : "") + ": ";
    // A hidden answer draws nothing at all, so even its length does not show.
    std::string shown = spec.hidden ? "" : Shown(text);
    std::vector<std::string> below;
    if (!problem.empty()) below.push_back(std::string(kRed) + ">> " + ShownMessage(problem) + kReset);
    // The limit of 5 must match the one in the Up and Down cases, or a candidate that is not drawn
    // could be picked.
    for (size_t i = 0; i < candidates.size() && i < 5; ++i) {
      bool on = static_cast<int>(i) == chosen;
      below.push_back((on ? std::string(kCyan) + "\u25b8 " : std::string("  ")) + Shown(candidates[i]) +
                      (on ? kReset : ""));
    }
    Draw(t.out, head + shown, RuneCount(plainHead) + RuneCount(shown), below);
  };
  // Has to follow every change of `text`: the old list no longer fits, and `chosen` would point
  // into it.
  auto refreshCandidates = [&] {
    chosen = -1;
    candidates.clear();
    if (useSuggest && !text.empty()) candidates = spec.suggest(text);
  };

  render();
  while (true) {
    auto key = keys.Next();
    if (!key.ok()) {
      Abandon(t.out, spec.label);
      return key.error();
    }
    switch (key->kind) {
      case KeyKind::Interrupt:
        Abandon(t.out, spec.label);
        return ErrInterrupt();
      case KeyKind::EndOfInput:
        // With text already typed Ctrl-D is ignored. A real end of the input never gets here, as
        // Next reports it as an error.
        if (text.empty()) {
          Abandon(t.out, spec.label);
          return ErrEOF();
        }
        break;
      case KeyKind::Char:
        text += key->text;
        // The message goes with the next typed character; Backspace and Ctrl-U leave it standing.
        problem.clear();
        refreshCandidates();
        break;
      case KeyKind::Backspace:
        PopRune(text);
        refreshCandidates();
        break;
      case KeyKind::ClearLine:
        text.clear();
        refreshCandidates();
        break;
      case KeyKind::Up:
        // Wraps at the top. With three candidates Up goes from none (-1) to 2, then 1, then 0,
        // then 2 again.
        if (!candidates.empty()) chosen = chosen <= 0 ? static_cast<int>(std::min<size_t>(candidates.size(), 5)) - 1 : chosen - 1;
        break;
      case KeyKind::Down:
        // Starting from -1 the first Down lands on 0, and after the last shown candidate it
        // returns to 0.
        if (!candidates.empty()) chosen = (chosen + 1) % static_cast<int>(std::min<size_t>(candidates.size(), 5));
        break;
      case KeyKind::Tab:
        if (!candidates.empty()) {
          // With none picked, Tab takes the first. The text is copied before the refresh empties
          // the list it comes from.
          text = candidates[chosen < 0 ? 0 : static_cast<size_t>(chosen)];
          refreshCandidates();
        }
        break;
      case KeyKind::Enter: {
        // A picked candidate replaces the typed text before the check, so if it is refused it
        // stays in the line for editing.
        if (chosen >= 0 && static_cast<size_t>(chosen) < candidates.size()) {
          text = candidates[static_cast<size_t>(chosen)];
          refreshCandidates();
        }
        // The default goes through the validator like a typed answer. An empty hidden answer stays
        // empty even when a default is set.
        std::string answer = text.empty() && !spec.hidden ? spec.defaultValue : text;
        Error bad = spec.validate ? spec.validate(answer) : Error();
        if (bad) {
          problem = bad.Message();
          break;
        }
        // A hidden answer is passed as an empty string, so it does not end up on the screen.
        Finish(t.out, spec.label, spec.hidden ? std::string() : answer);
        return answer;
      }
      default:
        break;
    }
    render();
  }
}

Result<size_t> Select(const SelectSpec& spec, Terminal t) {
  RawMode raw(t.in);
  if (raw.error()) return raw.error();
  // Tested before anything is drawn, so there is no frame to clear away; `raw` still restores the
  // terminal.
  if (spec.items.empty()) return Error::New("no items to select from");
  KeyReader keys(t.in);
  // A page of 0 would leave no room for the cursor's own line.
  size_t page = std::max<size_t>(spec.pageSize, 1);
  // Stays set once a search has begun: Backspace can empty the search, but j, k and "/" go on
  // being letters of it.
  bool searching = false;
  std::string search;
  std::vector<size_t> visible;  // indexes into spec.items that match the search
  size_t cursor = 0;            // position in visible
  size_t top = 0;               // first shown position in visible

  // Rebuilds `visible` and keeps the cursor on item `keep` if it still matches, else on the first
  // match. With Commit, Branch and Tag, "t" leaves {0, 2} and "ta" leaves {2}, so position 0 then
  // means item 2.
  auto filter = [&](size_t keep) {
    visible.clear();
    std::string needle = Lower(search);
    for (size_t i = 0; i < spec.items.size(); ++i) {
      if (needle.empty() || Lower(spec.items[i]).find(needle) != std::string::npos) visible.push_back(i);
    }
    cursor = 0;
    for (size_t i = 0; i < visible.size(); ++i) {
      if (visible[i] == keep) cursor = i;
    }
  };
  // A start beyond the list falls back to the first item.
  filter(spec.start < spec.items.size() ? spec.start : 0);

  auto render = [&] {
    // Scrolls only as far as needed to keep the cursor in view: with a page of 10 and top at 0,
    // moving to position 10 makes top 1.
    if (cursor < top) top = cursor;
    if (cursor >= top + page) top = cursor - page + 1;
    std::vector<std::string> below;
    if (visible.empty()) below.push_back(std::string(kFaint) + "  (no matches)" + kReset);
    for (size_t i = top; i < visible.size() && i < top + page; ++i) {
      const std::string item = Shown(spec.items[visible[i]]);
      if (i == cursor) below.push_back(std::string(kCyan) + "\u25b8 " + item + kReset);
      else below.push_back("  " + item);
    }
    std::string plain = "? " + Answered(spec.label) + " ";
    std::string head = std::string(kCyan) + "?" + kReset + " " + kBold + Answered(spec.label) + kReset + " ";
    if (searching) {
      plain += "Search: " + Shown(search);
      head += std::string(kFaint) + "Search: " + kReset + Shown(search);
    } else {
      head += std::string(kFaint) + "(arrows to move, / to search)" + kReset;
      plain.clear();  // the cursor is hidden: it may rest anywhere
    }
    Draw(t.out, head, RuneCount(plain), below);
  };

  // Every way out after this must show the cursor again: Abandon does so itself, and the Enter
  // case writes it after Finish.
  WriteAll(t.out, kHideCursor);
  render();
  while (true) {
    auto key = keys.Next();
    if (!key.ok()) {
      Abandon(t.out, spec.label);
      return key.error();
    }
    switch (key->kind) {
      case KeyKind::Interrupt:
        Abandon(t.out, spec.label);
        return ErrInterrupt();
      case KeyKind::EndOfInput:
        Abandon(t.out, spec.label);
        return ErrEOF();
      case KeyKind::Up:
        if (cursor > 0) --cursor;
        break;
      case KeyKind::Down:
        if (cursor + 1 < visible.size()) ++cursor;
        break;
      case KeyKind::Enter:
        // With no match there is nothing to choose, and visible[cursor] would read past the end.
        if (visible.empty()) break;
        Finish(t.out, spec.label, spec.items[visible[cursor]]);
        WriteAll(t.out, kShowCursor);
        // The index into spec.items, not the position in the narrowed list.
        return visible[cursor];
      case KeyKind::Backspace:
        if (searching) {
          PopRune(search);
          // The argument is evaluated before filter empties `visible`, so the item under the
          // cursor is still known.
          filter(visible.empty() ? 0 : visible[cursor]);
        }
        break;
      case KeyKind::Char:
        if (!searching && key->text == "/") {
          searching = true;
          break;
        }
        if (!searching && (key->text == "j" || key->text == "k")) {
          if (key->text == "k" && cursor > 0) --cursor;
          if (key->text == "j" && cursor + 1 < visible.size()) ++cursor;
          break;
        }
        if (searching) {
          search += key->text;
          filter(visible.empty() ? 0 : visible[cursor]);
        }
        break;
      default:
        break;
    }
    render();
  }
}

Result<bool> Confirm(const std::string& label, Terminal t) {
  RawMode raw(t.in);
  if (raw.error()) return raw.error();
  KeyReader keys(t.in);
  std::string text;
  std::string problem;
  auto render = [&] {
    std::string plain = "? " + Shown(label) + " [y/N]: ";
    std::string head = std::string(kCyan) + "?" + kReset + " " + kBold + Shown(label) + kReset + " [y/N]: ";
    std::vector<std::string> below;
    if (!problem.empty()) below.push_back(std::string(kRed) + ">> " + problem + kReset);
    Draw(t.out, head + Shown(text), RuneCount(plain) + RuneCount(Shown(text)), below);
  };
  render();
  while (true) {
    auto key = keys.Next();
    if (!key.ok()) {
      Abandon(t.out, label);
      return key.error();
    }
    switch (key->kind) {
      case KeyKind::Interrupt:
        Abandon(t.out, label);
        return ErrInterrupt();
      case KeyKind::EndOfInput:
        if (text.empty()) {
          Abandon(t.out, label);
          return ErrEOF();
        }
        break;
      case KeyKind::Char:
        text += key->text;
        problem.clear();
        break;
      case KeyKind::Backspace:
        PopRune(text);
        break;
      case KeyKind::ClearLine:
        text.clear();
        break;
      case KeyKind::Enter: {
        std::string a = Lower(text);
        if (a.empty() || a == "n" || a == "no") {
          Finish(t.out, label, "no");
          return false;
        }
        if (a == "y" || a == "yes") {
          Finish(t.out, label, "yes");
          return true;
        }
        // The refused text is dropped, unlike in Input, so the next answer starts from an empty
        // line.
        problem = "please answer y or n";
        text.clear();
        break;
      }
      default:
        break;
    }
    render();
  }
}

void Fail(const Error& err) {
  std::ostream* out;
  std::function<void(int)> exitFn;
  {
    // The hooks are copied and the lock released before they are used; an exit hook that calls
    // SetFailureHooksForTesting would otherwise deadlock.
    std::lock_guard<std::mutex> lock(Hooks().mu);
    out = Hooks().err;
    exitFn = Hooks().exit;
  }
  std::string line = tarqo::Sprintf("Prompt failed: %v\n", err);
  if (out != nullptr) {
    *out << line;
    out->flush();
  } else {
    std::cerr << line;
    std::cerr.flush();
  }
  if (exitFn) {
    exitFn(1);
    return;
  }
  // std::exit does not destroy local objects, so a live RawMode would leave the terminal raw. The
  // prompts return their error first, and by then it has been restored.
  std::exit(1);
}

// The stream is not owned and must outlive its use; passing nullptr for both brings back standard
// error and std::exit.
void SetFailureHooksForTesting(std::ostream* err, std::function<void(int)> exit) {
  std::lock_guard<std::mutex> lock(Hooks().mu);
  Hooks().err = err;
  Hooks().exit = std::move(exit);
}

Result<std::string> ReadLine(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return ErrEndOfLines();
  // getline also succeeds on a last line without "\n" but then sets eof, so that partial line is
  // refused.
  if (in.eof()) return ErrEndOfLines();  // the input ended before a line end
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<std::string> ReadPassword(int fd) {
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) return ErrnoError(errno);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Line mode leaves erasing to the terminal, and Ctrl-C raises its usual signal here instead of
  // arriving as a byte.
  quiet.c_lflag |= ICANON | ISIG;
  // Turns the "\r" of Enter into the "\n" that ends the loop below.
  quiet.c_iflag |= ICRNL;
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) return ErrnoError(errno);
  std::string line;
  Error err;
  while (true) {
    char c;
    // Reading byte by byte takes nothing beyond the line end, so a second line typed ahead stays
    // for the next call.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = ErrnoError(errno);
      break;
    }
    if (n == 0) {
      // An end after some characters closes the line as "\n" would; only an empty one is an error.
      if (line.empty()) err = ErrEndOfLines();
      break;
    }
    if (c == '\n') break;
    if (c == '\b') {
      if (!line.empty()) line.pop_back();
      continue;
    }
    if (c != '\r') line += c;
  }
  // Reached from every break above, so the old settings return after a failed read too; `err`
  // already holds the errno from that read.
  tcsetattr(fd, TCSANOW, &saved);
  if (err) return err;
  return line;
}

LineIO StdLineIO() { return LineIO{&std::cin, &std::cerr, 0}; }

namespace {

// The plain line prompt; `what` names the answer in errors.
Result<std::string> AskLine(const std::string& label, const std::string& what, bool hidden, LineIO io) {
  // Without a terminal there is no one to answer a hidden question, so it is
  // not shown; a visible one may still be answered by a piped line.
  const bool terminal = isatty(io.ttyFd) == 1;
  const char* noTerminal = "standard input is not a terminal";
  if (hidden && !terminal) return tarqo::Errorf("unable to read %s: %s", what, noTerminal);
  // Echo goes off before the label shows, so that nothing typed once it is
  // shown is echoed.
  termios saved{};
  // ReadPassword saves and restores as well, but what it finds is the terminal with echo already
  // off. The settings saved here are therefore the ones that bring echo back.
  bool restore = hidden && tcgetattr(io.ttyFd, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(io.ttyFd, TCSANOW, &quiet);
  }
  *io.err << label << ": " << std::flush;
  // A hidden answer comes from ttyFd and leaves io.in untouched.
  Result<std::string> answer = hidden ? ReadPassword(io.ttyFd) : ReadLine(*io.in);
  if (restore) tcsetattr(io.ttyFd, TCSANOW, &saved);
  *io.err << "\n" << std::flush;
  if (!answer.ok()) {
    // Other failures keep their own cause; an ended input is put into words below instead of
    // "EOF".
    if (!tarqo::Is(answer.error(), ErrEndOfLines())) return tarqo::Errorf("unable to read %s: %w", what, answer.error());
    return tarqo::Errorf("unable to read %s: %s", what, terminal ? "the input ended" : noTerminal);
  }
  // Hidden answers are trimmed too, so white space around a password is lost.
  return std::string(tarqo::utf8::TrimSpace(*answer));
}

}  // namespace

Result<std::string> Line(const std::string& label, bool hidden, LineIO io) {
  return AskLine(label, "the " + label, hidden, io);
}

Result<std::string> LineWithConfirmation(const std::string& label, bool hidden, LineIO io) {
  auto first = Line(label, hidden, io);
  if (!first.ok()) return first;
  auto second = AskLine(tarqo::Sprintf("Confirm %s", label), "the " + label + " confirmation", hidden, io);
  if (!second.ok()) return second;
  // Compares the trimmed answers, so a difference only in surrounding white space still matches.
  if (*first != *second) return ErrNoMatch();
  return first;
}

}  // namespace prompt
