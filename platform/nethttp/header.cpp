/*
 * Keeps header values in a map whose keys are spelled one canonical way, so that "content-type"
 * and "Content-Type" reach the same entry. The constructor and the methods here that take a key
 * pass it through CanonicalHeaderKey before they touch the map. The mutable map() accessor skips
 * that step, so a key inserted through it in another spelling is not found by Get, Values or Has.
 */
#include "nethttp/header.h"

namespace nethttp {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 0x80 || c <= ' ' || c == 0x7f) return false;
  switch (c) {
    case '"': case '(': case ')': case ',': case '/': case ':': case ';': case '<': case '=':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '{': case '}':
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  // One bad character leaves the whole key as it is, so such keys stay case-sensitive: "my key"
  // and "My Key" are two entries.
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only a hyphen starts a new word; a digit does not, so "x-1ab" becomes "X-1ab".
    upper = c == '-';
  }
  return out;
}

Header::Header(std::initializer_list<std::pair<const std::string, std::vector<std::string>>> init) {
  // Of two spellings of one key in the list, the later replaces the earlier one's values.
  for (const auto& [k, v] : init) m_[CanonicalHeaderKey(k)] = v;
}

void Header::Add(std::string_view key, std::string value) {
  m_[CanonicalHeaderKey(key)].push_back(std::move(value));
}

void Header::Set(std::string_view key, std::string value) {
  m_[CanonicalHeaderKey(key)] = std::vector<std::string>{std::move(value)};
}

std::string Header::Get(std::string_view key) const {
  auto it = m_.find(CanonicalHeaderKey(key));
  // SetValues can store an empty list, for which Has is true though Get gives the empty text.
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

const std::vector<std::string>& Header::Values(std::string_view key) const {
  // Never freed, so the reference handed out for an absent key stays valid until the process ends.
  static const std::vector<std::string>* none = new std::vector<std::string>();
  auto it = m_.find(CanonicalHeaderKey(key));
  return it == m_.end() ? *none : it->second;
}

bool Header::Has(std::string_view key) const { return m_.count(CanonicalHeaderKey(key)) > 0; }

void Header::Del(std::string_view key) { m_.erase(CanonicalHeaderKey(key)); }

void Header::SetValues(std::string_view key, std::vector<std::string> values) {
  m_[CanonicalHeaderKey(key)] = std::move(values);
}

}  // namespace nethttp
