// HTTP header sets keyed by canonical names, after Go's http.Header.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nethttp {

// "content-type" -> "Content-Type": the first letter and every letter after a
// hyphen in capitals, the others small. A key holding a blank or a character
// that may not stand in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  Header() = default;
  Header(std::initializer_list<std::pair<const std::string, std::vector<std::string>>> init);

  // Appends a value under the canonical key.
  void Add(std::string_view key, std::string value);
  // Replaces the values of the key by one value.
  void Set(std::string_view key, std::string value);
  // The first value, or the empty text.
  std::string Get(std::string_view key) const;
  // All values of the key; empty when absent.
  const std::vector<std::string>& Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Del(std::string_view key);
  // Replaces all values of the key (no canonicalisation of the list).
  void SetValues(std::string_view key, std::vector<std::string> values);

  bool empty() const { return m_.empty(); }
  size_t size() const { return m_.size(); }
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }
  const Map& map() const { return m_; }
  Map& map() { return m_; }

  bool operator==(const Header&) const = default;

 private:
  Map m_;
};

}  // namespace nethttp
