/*
 * Builds, searches, compares and prints JSON values. Objects hold names and values in two parallel
 * vectors sorted by name, an order that Find needs for its binary search. Dump hands the value to
 * Write, which calls itself for nested values, so the stack it uses grows with the nesting.
 */
#include <algorithm>

#include "hcl/hcl.h"

namespace hcl {

Json Json::Bool(bool v) {
  Json j;
  j.kind_ = Kind::Bool;
  j.bool_ = v;
  return j;
}

// The text is kept and later printed as it is, without a detour through double, so it must already
// be a valid JSON number.
Json Json::Number(std::string text) {
  Json j;
  j.kind_ = Kind::Number;
  j.text_ = std::move(text);
  return j;
}

Json Json::String(std::string text) {
  Json j;
  j.kind_ = Kind::String;
  j.text_ = std::move(text);
  return j;
}

Json Json::Array(std::vector<Json> items) {
  Json j;
  j.kind_ = Kind::Array;
  j.items_ = std::move(items);
  return j;
}

Json Json::Object(std::map<std::string, Json> members) {
  Json j;
  j.kind_ = Kind::Object;
  j.keys_.reserve(members.size());
  j.items_.reserve(members.size());
  for (auto& [k, v] : members) {
    // The map yields unique names in sorted order, and its keys are const, so the name is copied
    // while the value is moved.
    j.keys_.push_back(k);
    j.items_.push_back(std::move(v));
  }
  return j;
}

const Json* Json::Find(std::string_view name) const {
  if (kind_ != Kind::Object) return nullptr;
  auto it = std::lower_bound(keys_.begin(), keys_.end(), name,
                             [](const std::string& a, std::string_view b) { return a < b; });
  // lower_bound gives the first name not less than the one sought: "b" among a and c lands on c,
  // so equality must still be checked.
  if (it == keys_.end() || *it != name) return nullptr;
  return &items_[size_t(it - keys_.begin())];
}

bool operator==(const Json& a, const Json& b) {
  // Numbers compare by their text, so 1 and 1.0 would be different values.
  return a.kind_ == b.kind_ && a.bool_ == b.bool_ && a.text_ == b.text_ && a.keys_ == b.keys_ &&
         a.items_ == b.items_;
}

namespace {

void WriteString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

void Newline(std::string& out, int indent, int depth) {
  if (indent == 0) return;
  out += '\n';
  out.append(size_t(indent * depth), ' ');
}

void Write(std::string& out, const Json& v, int indent, int depth) {
  switch (v.kind()) {
    case Json::Kind::Null: out += "null"; break;
    case Json::Kind::Bool: out += v.BoolValue() ? "true" : "false"; break;
    case Json::Kind::Number: out += v.Text(); break;
    case Json::Kind::String: WriteString(out, v.Text()); break;
    case Json::Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.size(); i++) {
        if (i > 0) out += ',';
        Newline(out, indent, depth + 1);
        Write(out, v[i], indent, depth + 1);
      }
      // Empty arrays skip this newline and print as [] even when indented.
      if (v.size() > 0) Newline(out, indent, depth);
      out += ']';
      break;
    case Json::Kind::Object:
      out += '{';
      for (size_t i = 0; i < v.size(); i++) {
        if (i > 0) out += ',';
        Newline(out, indent, depth + 1);
        WriteString(out, v.Keys()[i]);
        out += indent ? ": " : ":";
        Write(out, v[i], indent, depth + 1);
      }
      if (v.size() > 0) Newline(out, indent, depth);
      out += '}';
      break;
  }
}

}  // namespace

std::string Json::Dump(bool indent) const {
  std::string out;
  Write(out, *this, indent ? 2 : 0, 0);
  if (indent) out += '\n';
  return out;
}

}  // namespace hcl
