/*
 * Converts flag text to typed variables and back, with Go's syntax and error wording for numbers
 * and switches. Each value class keeps a plain pointer to the caller's variable, writes the
 * default there on construction, and has Set parse the text and store the result; String renders
 * whatever the variable holds at that moment. The variable must therefore outlive the value
 * object. List and map kinds share one rule: the first successful Set drops the default, and later
 * ones add to what is there. The parsing and CSV helpers at the end do the work behind several of
 * these classes and can be called on their own.
 */
#include "cmdline/value.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "utils/sprintf.h"

namespace cmdline {

using tarqo::Error;
using tarqo::Result;

namespace {

// CSV quoting keeps elements apart when they contain commas: {"a", "b,c"} becomes [a,"b,c"]. An
// empty list becomes [].
std::string JoinBracketed(const std::vector<std::string>& items) { return "[" + WriteCSVLine(items) + "]"; }

// Accepts any text, the empty one included, and stores it without trimming, so Set cannot report
// an error.
class StringValue : public Value {
 public:
  StringValue(std::string* t, std::string def) : target_(t) { *target_ = std::move(def); }
  Error Set(std::string_view text) override {
    *target_ = std::string(text);
    return {};
  }
  std::string String() const override { return *target_; }
  std::string Type() const override { return "string"; }

 private:
  std::string* target_;
};

class BoolValue : public Value {
 public:
  BoolValue(bool* t, bool def) : target_(t) { *target_ = def; }
  Error Set(std::string_view text) override {
    auto b = ParseGoBool(text);
    // The error returns before the write below, so a refused text leaves the variable as it was.
    if (!b.ok()) return b.error();
    *target_ = *b;
    return {};
  }
  std::string String() const override { return *target_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }

 private:
  bool* target_;
};

// One implementation for the signed integer widths; type only supplies the name that Type reports.
template <class T>
class IntValue : public Value {
 public:
  IntValue(T* t, T def, const char* type) : target_(t), type_(type) { *target_ = def; }
  Error Set(std::string_view text) override {
    // Passing the width of T makes ParseGoInt refuse what would not fit, so the cast below loses
    // nothing. With a 32-bit T, "2147483648" is an error and not a wrapped negative number.
    auto v = ParseGoInt(text, sizeof(T) * 8);
    if (!v.ok()) return v.error();
    *target_ = static_cast<T>(*v);
    return {};
  }
  std::string String() const override { return std::to_string(*target_); }
  std::string Type() const override { return type_; }

 private:
  T* target_;
  // The text is not copied, so it must live as long as the value; the factories below pass string
  // literals.
  const char* type_;
};

class Float64Value : public Value {
 public:
  Float64Value(double* t, double def) : target_(t) { *target_ = def; }
  Error Set(std::string_view text) override {
    // strtod needs a terminating null, which a string_view does not promise.
    std::string s(text);
    char* end = nullptr;
    // strtod sets errno on a range error but does not reset it on success, so a stale ERANGE would
    // be misread below.
    errno = 0;
    double v = s.empty() ? 0 : std::strtod(s.c_str(), &end);
    // strtod skips leading white space and stops at the first character it cannot use. Checking
    // both ends refuses " 1" and "1x", which it would otherwise read as 1.
    if (s.empty() || end != s.c_str() + s.size() || std::isspace(static_cast<unsigned char>(s[0]))) {
      return Error::New(tarqo::Sprintf("strconv.ParseFloat: parsing %q: invalid syntax", s));
    }
    // ERANGE is also possible for results too close to zero, so the infinity test limits this
    // error to overflow: "1e999" fails, "1e-999" does not.
    if (errno == ERANGE && std::isinf(v)) {
      return Error::New(tarqo::Sprintf("strconv.ParseFloat: parsing %q: value out of range", s));
    }
    *target_ = v;
    return {};
  }
  std::string String() const override { return tarqo::FormatFloat(*target_, 'g', -1); }
  std::string Type() const override { return "float64"; }

 private:
  double* target_;
};

class DurationValue : public Value {
 public:
  DurationValue(tarqo::Duration* t, tarqo::Duration def) : target_(t) { *target_ = def; }
  Error Set(std::string_view text) override {
    auto d = tarqo::ParseDuration(text);
    if (!d.ok()) return d.error();
    *target_ = *d;
    return {};
  }
  std::string String() const override { return target_->String(); }
  std::string Type() const override { return "duration"; }

 private:
  tarqo::Duration* target_;
};

// Reads each text as one CSV line. With the default {".*"}, setting "a,b" gives {a, b}, and
// setting "c" after that gives {a, b, c}.
class StringSliceValue : public SliceValue {
 public:
  StringSliceValue(std::vector<std::string>* t, std::vector<std::string> def) : target_(t) {
    *target_ = std::move(def);
  }
  Error Set(std::string_view text) override {
    std::vector<std::string> items;
    // ReadCSVLine turns empty text into one empty field. Skipping it means an empty value adds no
    // element, yet still clears the default on first use.
    if (!text.empty()) {
      auto r = ReadCSVLine(text);
      if (!r.ok()) return r.error();
      items = std::move(*r);
    }
    // Comes after parsing, so a malformed text keeps both the default and the chance to replace it
    // later.
    if (!changed_) target_->clear();
    target_->insert(target_->end(), items.begin(), items.end());
    changed_ = true;
    return {};
  }
  std::string String() const override { return JoinBracketed(*target_); }
  std::string Type() const override { return "stringSlice"; }
  std::vector<std::string> GetSlice() const override { return *target_; }

 private:
  std::vector<std::string>* target_;
  // False while the target still holds the default; it tells Set whether to replace or to add.
  bool changed_ = false;
};

// Takes each text as one element without splitting: "a,b" stays a single entry, and an empty text
// adds an empty one. Use it where values may contain commas.
class StringArrayValue : public SliceValue {
 public:
  StringArrayValue(std::vector<std::string>* t, std::vector<std::string> def) : target_(t) {
    *target_ = std::move(def);
  }
  Error Set(std::string_view text) override {
    if (!changed_) target_->clear();
    target_->emplace_back(text);
    changed_ = true;
    return {};
  }
  std::string String() const override { return JoinBracketed(*target_); }
  std::string Type() const override { return "stringArray"; }
  std::vector<std::string> GetSlice() const override { return *target_; }

 private:
  std::vector<std::string>* target_;
  bool changed_ = false;
};

class IntSliceValue : public SliceValue {
 public:
  IntSliceValue(std::vector<int>* t, std::vector<int> def) : target_(t) { *target_ = std::move(def); }
  Error Set(std::string_view text) override {
    std::vector<int> items;
    size_t start = 0;
    // Runs once even for empty text, and an empty part is refused below, so "" and "1,,2" are
    // errors here, unlike an empty string slice.
    while (true) {
      size_t comma = text.find(',', start);
      std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      // Atoi: decimal only, with an optional sign.
      std::string_view digits = part;
      if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
      // ParseGoInt alone would also take "0x1f" and "1_000"; this check refuses them first.
      bool ok = !digits.empty();
      for (char c : digits) ok = ok && c >= '0' && c <= '9';
      if (!ok) return Error::New(tarqo::Sprintf("strconv.Atoi: parsing %q: invalid syntax", part));
      auto v = ParseGoInt(part, 32);
      if (!v.ok()) return Error::New(tarqo::Sprintf("strconv.Atoi: parsing %q: value out of range", part));
      items.push_back(static_cast<int>(*v));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // The parts were collected in items first, so "1,x" fails without having added the 1.
    if (!changed_) target_->clear();
    target_->insert(target_->end(), items.begin(), items.end());
    changed_ = true;
    return {};
  }
  std::string String() const override {
    std::string out = "[";
    for (size_t i = 0; i < target_->size(); ++i) {
      if (i) out += ",";
      out += std::to_string((*target_)[i]);
    }
    return out + "]";
  }
  std::string Type() const override { return "intSlice"; }
  std::vector<std::string> GetSlice() const override {
    std::vector<std::string> out;
    for (int v : *target_) out.push_back(std::to_string(v));
    return out;
  }

 private:
  std::vector<int>* target_;
  bool changed_ = false;
};

class StringToStringValue : public Value {
 public:
  StringToStringValue(std::map<std::string, std::string>* t, std::map<std::string, std::string> def)
      : target_(t) {
    *target_ = std::move(def);
  }
  Error Set(std::string_view text) override {
    std::vector<std::string> pairs;
    // The number of equals signs picks the reading. "x=a,b" has one and gives x the value "a,b",
    // while "p=q,r=s" has two and gives two pairs.
    size_t eqs = std::count(text.begin(), text.end(), '=');
    if (eqs == 0) return Error::New(tarqo::Sprintf("%s must be formatted as key=value", text));
    if (eqs == 1) {
      // A single pair is taken whole, commas included (paths may hold them).
      std::string_view v = text;
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      pairs.emplace_back(v);
    } else {
      auto r = ReadCSVLine(text);
      if (!r.ok()) return r.error();
      pairs = std::move(*r);
    }
    // Pairs gather here first, so one bad pair leaves the target unchanged. If a key is repeated
    // within one text, the last one wins.
    std::map<std::string, std::string> out;
    for (const auto& p : pairs) {
      // Splits at the first equals sign, so a value may hold more of them: "a=b=c" gives key a and
      // value "b=c".
      size_t eq = p.find('=');
      if (eq == std::string::npos) return Error::New(tarqo::Sprintf("%s must be formatted as key=value", p));
      out[p.substr(0, eq)] = p.substr(eq + 1);
    }
    if (!changed_) target_->clear();
    // Overwrites keys from earlier calls and keeps the others.
    for (auto& [k, v] : out) (*target_)[k] = v;
    changed_ = true;
    return {};
  }
  std::string String() const override {
    std::vector<std::string> records;
    // The map iterates in key order, so the text does not depend on the order in which the pairs
    // were given.
    for (const auto& [k, v] : *target_) records.push_back(k + "=" + v);
    return JoinBracketed(records);
  }
  std::string Type() const override { return "stringToString"; }

 private:
  std::map<std::string, std::string>* target_;
  bool changed_ = false;
};

}  // namespace

// As with the other factories below, the default is written to target before this returns, and the
// caller keeps ownership of target.
std::shared_ptr<Value> NewStringValue(std::string* target, std::string def) {
  return std::make_shared<StringValue>(target, std::move(def));
}
std::shared_ptr<Value> NewBoolValue(bool* target, bool def) { return std::make_shared<BoolValue>(target, def); }
std::shared_ptr<Value> NewIntValue(int* target, int def) {
  return std::make_shared<IntValue<int>>(target, def, "int");
}
std::shared_ptr<Value> NewInt64Value(int64_t* target, int64_t def) {
  return std::make_shared<IntValue<int64_t>>(target, def, "int64");
}
std::shared_ptr<Value> NewFloat64Value(double* target, double def) {
  return std::make_shared<Float64Value>(target, def);
}
std::shared_ptr<Value> NewDurationValue(tarqo::Duration* target, tarqo::Duration def) {
  return std::make_shared<DurationValue>(target, def);
}
std::shared_ptr<Value> NewStringSliceValue(std::vector<std::string>* target, std::vector<std::string> def) {
  return std::make_shared<StringSliceValue>(target, std::move(def));
}
std::shared_ptr<Value> NewStringArrayValue(std::vector<std::string>* target, std::vector<std::string> def) {
  return std::make_shared<StringArrayValue>(target, std::move(def));
}
std::shared_ptr<Value> NewIntSliceValue(std::vector<int>* target, std::vector<int> def) {
  return std::make_shared<IntSliceValue>(target, std::move(def));
}
std::shared_ptr<Value> NewStringToStringValue(std::map<std::string, std::string>* target,
                                              std::map<std::string, std::string> def) {
  return std::make_shared<StringToStringValue>(target, std::move(def));
}

// Matches exact spellings without folding case: "True" and "TRUE" pass, "tRUE" and "yes" fail.
Result<bool> ParseGoBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Error::New(tarqo::Sprintf("strconv.ParseBool: parsing %q: invalid syntax", s));
}

// Reads a signed integer whose base comes from its prefix: 0x, 0b, 0o or a plain leading 0 for
// octal, otherwise decimal. The result must fit a signed number of the given width, which has to
// be from 1 to 64 for the shift below to be defined.
Result<int64_t> ParseGoInt(std::string_view orig, int bits) {
  // Both messages quote orig, since s loses its sign and prefix along the way.
  auto syntax = [&] { return Error::New(tarqo::Sprintf("strconv.ParseInt: parsing %q: invalid syntax", orig)); };
  auto range = [&] { return Error::New(tarqo::Sprintf("strconv.ParseInt: parsing %q: value out of range", orig)); };
  std::string_view s = orig;
  if (s.empty()) return syntax();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // The length test keeps a lone "0" decimal. "010" drops one zero and reads "10" in base 8,
  // giving 8.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, s.remove_prefix(2), prefixed = true;
    else if (p == 'b') base = 2, s.remove_prefix(2), prefixed = true;
    else if (p == 'o') base = 8, s.remove_prefix(2), prefixed = true;
    else base = 8, s.remove_prefix(1), prefixed = true;
  }
  if (s.empty() && !(prefixed && base == 8)) return syntax();
  uint64_t v = 0;
  bool overflow = false;
  // Underscores may only separate digits, or a base prefix and a digit.
  bool underscoreOK = prefixed;
  for (char c : s) {
    if (c == '_') {
      // An underscore needs a digit or the prefix just before it, so "_1" and "1__0" fail while
      // "0x_1f" passes.
      if (!underscoreOK) return syntax();
      underscoreOK = false;
      continue;
    }
    underscoreOK = true;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return syntax();
    // Letters map to 10 and up, so this one test refuses both "8" in octal and "g" in hexadecimal.
    if (d >= base) return syntax();
    // Tests before multiplying, because unsigned arithmetic would wrap silently. The scan goes on
    // after an overflow, so a bad character further along is still reported as a syntax error and
    // not as a range error.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) overflow = true;
    else v = v * base + d;
  }
  if (!s.empty() && s.back() == '_') return syntax();
  // The magnitude limit is 2^(bits-1), and the negative side reaches one further. For 8 bits the
  // cutoff is 128: 127 and -128 pass, 128 fails.
  uint64_t cutoff = uint64_t(1) << (bits - 1);
  if (overflow || (!neg && v >= cutoff) || (neg && v > cutoff)) return range();
  // Subtracting as unsigned avoids signed overflow for the smallest number, whose magnitude has no
  // positive signed counterpart.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Splits one CSV record. Each pass starts with i at the beginning of a field and leaves it on the
// comma after the field or at the end of the text. Empty text yields one empty field, not an empty
// list.
Result<std::vector<std::string>> ReadCSVLine(std::string_view text) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (true) {
    std::string field;
    if (i < text.size() && text[i] == '"') {
      size_t j = i + 1;
      while (true) {
        // The text ended before the closing quote, as in "ab with only its opening quote.
        if (j >= text.size()) {
          return Error::New(tarqo::Sprintf("parse error on line 1, column %d: extraneous or missing \" in quoted-field",
                                           static_cast<int>(j + 1)));
        }
        if (text[j] == '"') {
          // A doubled quote stands for one quote character and does not close the field: "d""e"
          // reads as d"e.
          if (j + 1 < text.size() && text[j + 1] == '"') {
            field += '"';
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        field += text[j++];
      }
      // Only a comma or the end may follow the closing quote, so "a"b is refused.
      if (j < text.size() && text[j] != ',') {
        return Error::New(tarqo::Sprintf("parse error on line 1, column %d: extraneous or missing \" in quoted-field",
                                         static_cast<int>(j + 1)));
      }
      i = j;
    } else {
      size_t j = i;
      while (j < text.size() && text[j] != ',') {
        // A quote is allowed only when it opens the field, so a"b is an error and not literal
        // text.
        if (text[j] == '"') {
          return Error::New(tarqo::Sprintf("parse error on line 1, column %d: bare \" in non-quoted-field",
                                           static_cast<int>(j + 1)));
        }
        ++j;
      }
      field = std::string(text.substr(i, j - i));
      i = j;
    }
    // A line end closes the record, as a CSV reader reading one line would.
    while (!field.empty() && (field.back() == '\n' || field.back() == '\r') && i >= text.size()) field.pop_back();
    fields.push_back(std::move(field));
    // Tested before stepping over the comma, so text ending in a comma gets one more pass: "a,"
    // gives {"a", ""}.
    if (i >= text.size()) break;
    ++i;  // the comma
  }
  return fields;
}

// Writes one record without a line end, quoting just the fields that need it. An empty list and a
// list with one empty string both give empty text, so the output cannot tell them apart.
std::string WriteCSVLine(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t n = 0; n < fields.size(); ++n) {
    if (n) out += ',';
    const std::string& f = fields[n];
    // Leading white space forces quotes but trailing space does not: " x" is quoted, "x " is not.
    // Empty fields stay bare.
    bool quote = !f.empty() && (f == "\\." || f.find_first_of(",\"\r\n") != std::string::npos ||
                                f[0] == ' ' || f[0] == '\t' || f[0] == '\v' || f[0] == '\f');
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      // Doubling inner quotes is what lets ReadCSVLine restore them.
      if (c == '"') out += "\"\"";
      else out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace cmdline
