/*
 * Converts a namespace between three forms: a slash-separated path, a list of parts, and Rego
 * reference text. The list is the middle form, which both readers produce and Reference and the
 * comparisons take. Reference decides part by part between dot and bracket notation, and
 * NamespaceFromString undoes that with a small state machine. The functions share no state and can
 * be called in any order.
 */
#include "services/tarqo-cli/api/rules/namespace.h"

#include "rego/value/value.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace tarqo::rules {

namespace {

std::pair<char32_t, size_t> DecodeRune(std::string_view text, size_t i) {
  utf8::Rune r = utf8::DecodeRune(text, i);
  return {r.cp, r.len};
}

// Keywords are ruled out as well, because a word such as package could not stand as a plain name
// in a reference.
bool IsPlainPart(std::string_view part) { return rego::IsVarName(part) && !rego::IsKeyword(part); }

}  // namespace

// A path without "/" gives one part, so even an empty path yields a single empty part. "a//b"
// gives "a", "" and "b", and a trailing "/" adds an empty last part.
Namespace NamespaceFromPath(std::string_view path) {
  Namespace out;
  size_t start = 0;
  while (true) {
    size_t at = path.find('/', start);
    if (at == std::string_view::npos) {
      out.emplace_back(path.substr(start));
      return out;
    }
    out.emplace_back(path.substr(start, at - start));
    start = at + 1;
  }
}

std::string Reference(const Namespace& ns, std::string_view last) {
  std::string out;
  auto add = [&](std::string_view part, bool first) {
    if (IsPlainPart(part)) {
      // Only plain parts after the first take a dot; brackets attach directly. The parts global,
      // systemtypes, t:1.0 and y become global.systemtypes["t:1.0"].y.
      if (!first) out += '.';
      out.append(part);
    } else {
      out += '[';
      out += rego::QuoteString(part);
      out += ']';
    }
  };
  for (size_t i = 0; i < ns.size(); i++) add(ns[i], i == 0);
  // With an empty ns the last part is itself the first one, so it must not get a leading dot.
  if (!last.empty()) add(last, ns.empty());
  return out;
}

Result<Namespace> NamespaceFromString(std::string_view text) {
  enum class State { Plain, Open, Quoted, Closing };
  State state = State::Plain;
  Namespace out;
  std::string part;
  auto flush = [&] {
    if (!part.empty()) out.push_back(std::move(part));
    // A moved-from string has no specified content, so it is cleared before the next part is
    // collected.
    part.clear();
  };
  // Walks by code point, not byte; i moves on by n at the end of each round, and errors report i
  // as a byte index.
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = DecodeRune(text, i);
    std::string_view ch = text.substr(i, n);
    switch (state) {
      case State::Plain:
        if (r == '[') {
          flush();
          state = State::Open;
        } else if (r == '.') {
          // After a closing bracket part is already empty, so the dot in ["t:1.0"].y adds no extra
          // part.
          flush();
        } else {
          part.append(ch);
        }
        break;
      case State::Open:
        if (r == '"') {
          state = State::Quoted;
        } else if (r != '[') {
          return Errorf("namespace string parsing error at index %d: expected a quote but found %c", i,
                        static_cast<int32_t>(r));
        }
        break;
      case State::Quoted:
        if (r == '\\') {
          // The next character, whatever it is, belongs to the part.
          if (i + n < text.size()) {
            auto [r2, n2] = DecodeRune(text, i + n);
            (void)r2;
            part.append(text.substr(i + n, n2));
            // Widens the step so that the escaped character is not looked at again; an escaped
            // quote therefore does not end the part.
            n += n2;
          } else {
            return Error::New("namespace string parsing error: unterminated bracket sequence");
          }
        } else if (r == '"') {
          state = State::Closing;
        } else {
          part.append(ch);
        }
        break;
      case State::Closing:
        if (r == ']') {
          flush();
          state = State::Plain;
        } else if (r != '"') {
          return Errorf("namespace string parsing error at index %d: expected a closing bracket but found %c", i,
                        static_cast<int32_t>(r));
        }
        break;
    }
    i += n;
  }
  // Text ending inside a bracket is refused here, before the final flush could turn the unfinished
  // part into a result.
  if (state != State::Plain) return Error::New("namespace string parsing error: unterminated bracket sequence");
  flush();
  return out;
}

bool Equals(const Namespace& ns, const Namespace& other) { return ns == other; }

bool HasPrefix(const Namespace& ns, const Namespace& other) {
  // Must come first: the loop indexes ns up to other.size().
  if (other.size() > ns.size()) return false;
  for (size_t i = 0; i < other.size(); i++)
    if (ns[i] != other[i]) return false;
  return true;
}

bool HasSuffix(const Namespace& ns, const Namespace& other) {
  if (other.size() > ns.size()) return false;
  // Cannot wrap below zero after the size check. With four parts in ns and two in other, off is 2
  // and parts 2 and 3 are compared.
  size_t off = ns.size() - other.size();
  for (size_t i = 0; i < other.size(); i++)
    if (ns[off + i] != other[i]) return false;
  return true;
}

}  // namespace tarqo::rules
