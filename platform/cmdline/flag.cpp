/*
 * Registers command-line flags, parses arguments into them and formats their usage text. The typed
 * adders build a Value and pass it through Var to Add, which refuses clashing names. Parse finds
 * each flag by name or letter and hands the text to SetFlag, which stores it in the Value and
 * marks the flag changed; the getters later read it back. Flags are held by shared pointer, so a
 * flag placed in several sets with AddShared has one value and one set of marks, seen through all
 * of them. Flags must be registered before Parse, which stops with an error at a name it cannot
 * find.
 */
#include "cmdline/flag.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "utils/sprintf.h"

namespace cmdline {

using tarqo::Error;
using tarqo::Result;

// Gives "-o, --output", or just "--output" when there is no letter or the letter is deprecated, so
// messages do not advertise it.
std::string Flag::DisplayName() const {
  if (!Shorthand.empty() && ShorthandDeprecated.empty()) return "-" + Shorthand + ", --" + Name;
  return "--" + Name;
}

// A clash is a mistake in the program and not in its input, so it aborts instead of returning an
// error. The length check counts bytes, which also refuses a single non-ASCII letter. The returned
// reference is to the Flag and not to its slot in the vector, so it stays valid as more flags are
// added.
Flag& FlagSet::Add(std::shared_ptr<Flag> f) {
  if (Lookup(f->Name) != nullptr) {
    std::fprintf(stderr, "flag redefined: %s\n", f->Name.c_str());
    std::abort();
  }
  if (f->Shorthand.size() > 1) {
    std::fprintf(stderr, "shorthand %s is more than one ASCII character\n", f->Shorthand.c_str());
    std::abort();
  }
  if (!f->Shorthand.empty() && ShorthandLookup(f->Shorthand[0]) != nullptr) {
    std::fprintf(stderr, "unable to redefine shorthand %s of flag %s\n", f->Shorthand.c_str(), f->Name.c_str());
    std::abort();
  }
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& FlagSet::Var(std::shared_ptr<Value> value, std::string name, std::string shorthand, std::string usage) {
  auto f = std::make_shared<Flag>();
  f->Name = std::move(name);
  f->Shorthand = std::move(shorthand);
  f->Usage = std::move(usage);
  // The default shown in the usage text is read from the value itself, so the value must already
  // hold its default when it is passed in.
  f->DefValue = value->String();
  // A bare "--verbose" then means true and does not take the next argument: in "--verbose false"
  // the word "false" is positional. Setting a bool to false needs "--verbose=false".
  if (value->Type() == "bool") f->NoOptDefVal = "true";
  // The move comes last because String and Type are still called on the value above.
  f->value = std::move(value);
  return Add(std::move(f));
}

// This and the adders down to StringToString differ only in the Value they create; everything else
// is left to Var.
Flag& FlagSet::String(std::string* p, std::string name, std::string shorthand, std::string def, std::string usage) {
  return Var(NewStringValue(p, std::move(def)), std::move(name), std::move(shorthand), std::move(usage));
}
Flag& FlagSet::Bool(bool* p, std::string name, std::string shorthand, bool def, std::string usage) {
  return Var(NewBoolValue(p, def), std::move(name), std::move(shorthand), std::move(usage));
}
Flag& FlagSet::Int(int* p, std::string name, std::string shorthand, int def, std::string usage) {
  return Var(NewIntValue(p, def), std::move(name), std::move(shorthand), std::move(usage));
}
Flag& FlagSet::Int64(int64_t* p, std::string name, std::string shorthand, int64_t def, std::string usage) {
  return Var(NewInt64Value(p, def), std::move(name), std::move(shorthand), std::move(usage));
}
Flag& FlagSet::Float64(double* p, std::string name, std::string shorthand, double def, std::string usage) {
  return Var(NewFloat64Value(p, def), std::move(name), std::move(shorthand), std::move(usage));
}
Flag& FlagSet::Duration(tarqo::Duration* p, std::string name, std::string shorthand, tarqo::Duration def,
                        std::string usage) {
  return Var(NewDurationValue(p, def), std::move(name), std::move(shorthand), std::move(usage));
}
Flag& FlagSet::StringSlice(std::vector<std::string>* p, std::string name, std::string shorthand,
                           std::vector<std::string> def, std::string usage) {
  return Var(NewStringSliceValue(p, std::move(def)), std::move(name), std::move(shorthand), std::move(usage));
}
Flag& FlagSet::StringArray(std::vector<std::string>* p, std::string name, std::string shorthand,
                           std::vector<std::string> def, std::string usage) {
  return Var(NewStringArrayValue(p, std::move(def)), std::move(name), std::move(shorthand), std::move(usage));
}
Flag& FlagSet::IntSlice(std::vector<int>* p, std::string name, std::string shorthand, std::vector<int> def,
                        std::string usage) {
  return Var(NewIntSliceValue(p, std::move(def)), std::move(name), std::move(shorthand), std::move(usage));
}
Flag& FlagSet::StringToString(std::map<std::string, std::string>* p, std::string name, std::string shorthand,
                              std::map<std::string, std::string> def, std::string usage) {
  return Var(NewStringToStringValue(p, std::move(def)), std::move(name), std::move(shorthand), std::move(usage));
}

// Unlike Add, a name already present is skipped quietly, so a set's own flag wins if it was added
// first. Shorthands are not compared either; a repeated letter is settled by the order in
// ShorthandLookup.
void FlagSet::AddShared(const std::shared_ptr<Flag>& flag) {
  if (Lookup(flag->Name) != nullptr) return;
  flags_.push_back(flag);
}

// Returns null for an unknown name. The pointer is not owning and is valid while some set still
// holds the flag.
Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->Name == name) return f.get();
  }
  return nullptr;
}

// The first flag with the shorthand wins, so a command's own flags shadow
// inherited ones that use the same letter.
Flag* FlagSet::ShorthandLookup(char c) const {
  for (const auto& f : flags_) {
    if (f->Shorthand.size() == 1 && f->Shorthand[0] == c) return f.get();
  }
  return nullptr;
}

// An unknown name gives false, just like a flag that was never set.
bool FlagSet::Changed(std::string_view name) const {
  Flag* f = Lookup(name);
  return f != nullptr && f->Changed;
}

// Sets a flag from code. Unlike SetFlag it writes no deprecation notice and returns the value's
// error unwrapped. A refused value leaves Changed as it was.
Error FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* f = Lookup(name);
  if (f == nullptr) return Error::New(tarqo::Sprintf("no such flag -%v", name));
  if (Error err = f->value->Set(value)) return err;
  f->Changed = true;
  return {};
}

Error FlagSet::MarkHidden(std::string_view name) {
  Flag* f = Lookup(name);
  if (f == nullptr) return Error::New(tarqo::Sprintf("no such flag -%v", name));
  f->Hidden = true;
  return {};
}

// The flag leaves the usage text but still parses, and SetFlag writes the notice each time it is
// used. An empty notice is refused because an empty Deprecated field means the flag is not
// deprecated.
Error FlagSet::MarkDeprecated(std::string_view name, std::string notice) {
  Flag* f = Lookup(name);
  if (f == nullptr) return Error::New(tarqo::Sprintf("no such flag -%v", name));
  if (notice.empty()) return Error::New(tarqo::Sprintf("deprecated message for flag %q must be set", name));
  f->Deprecated = std::move(notice);
  f->Hidden = true;
  return {};
}

// Only the letter is retired: it disappears from the usage text while the long name stays listed,
// and Parse still accepts it with a notice.
Error FlagSet::MarkShorthandDeprecated(std::string_view name, std::string notice) {
  Flag* f = Lookup(name);
  if (f == nullptr) return Error::New(tarqo::Sprintf("no such flag -%v", name));
  if (notice.empty()) return Error::New(tarqo::Sprintf("deprecated message for flag %q must be set", name));
  f->ShorthandDeprecated = std::move(notice);
  return {};
}

// Only records the mark. Parse does not look at it, so a required flag left out is no error there.
Error FlagSet::MarkRequired(std::string_view name) {
  Flag* f = Lookup(name);
  if (f == nullptr) return Error::New(tarqo::Sprintf("no such flag -%v", name));
  f->Required = true;
  return {};
}

namespace {

// Checks a flag for the typed getters, with separate errors for an unknown name and for a wrong
// kind. The kind is compared as text, so the name given must match what Type returns exactly.
Result<const Flag*> TypedFlag(const FlagSet& fs, std::string_view name, std::string_view type) {
  const Flag* f = fs.Lookup(name);
  if (f == nullptr) return Error::New(tarqo::Sprintf("flag accessed but not defined: %s", name));
  std::string actual = f->value->Type();
  if (actual != type) {
    return Error::New(tarqo::Sprintf("trying to get %s value of flag of type %s", type, actual));
  }
  return f;
}

}  // namespace

Result<std::string> FlagSet::GetString(std::string_view name) const {
  TARQO_ASSIGN_OR_RETURN(const Flag* f, TypedFlag(*this, name, "string"));
  return f->value->String();
}

// The getters convert the value's text back, so what String prints for a kind must be accepted by
// the parser used here.
Result<bool> FlagSet::GetBool(std::string_view name) const {
  TARQO_ASSIGN_OR_RETURN(const Flag* f, TypedFlag(*this, name, "bool"));
  return ParseGoBool(f->value->String());
}

Result<int> FlagSet::GetInt(std::string_view name) const {
  TARQO_ASSIGN_OR_RETURN(const Flag* f, TypedFlag(*this, name, "int"));
  TARQO_ASSIGN_OR_RETURN(int64_t v, ParseGoInt(f->value->String(), 32));
  return static_cast<int>(v);
}

Result<tarqo::Duration> FlagSet::GetDuration(std::string_view name) const {
  TARQO_ASSIGN_OR_RETURN(const Flag* f, TypedFlag(*this, name, "duration"));
  return tarqo::ParseDuration(f->value->String());
}

Result<std::vector<std::string>> FlagSet::GetStringSlice(std::string_view name) const {
  const Flag* f = Lookup(name);
  if (f == nullptr) return Error::New(tarqo::Sprintf("flag accessed but not defined: %s", name));
  // The test is for the SliceValue interface and not for a type name, so any value that implements
  // it is accepted.
  auto* slice = dynamic_cast<const SliceValue*>(f->value.get());
  if (slice == nullptr) {
    return Error::New(tarqo::Sprintf("trying to get stringSlice value of flag of type %s", f->value->Type()));
  }
  return slice->GetSlice();
}

// Sorts a copy of the pointers and leaves flags_ in the order of registration, on which
// ShorthandLookup depends.
std::vector<Flag*> FlagSet::Sorted() const {
  std::vector<Flag*> out;
  out.reserve(flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  return out;
}

// Flags retired with MarkDeprecated do not count, since that also hides them.
bool FlagSet::HasAvailableFlags() const {
  for (const auto& f : flags_) {
    if (!f->Hidden) return true;
  }
  return false;
}

namespace {

// Decides whether the usage text leaves the default out. The comparison depends on the kind: "0"
// is zero for an int and is left out, but for a string only the empty text is, so a string default
// of "0" is shown. Kinds not named here fall through to the last line.
bool DefaultIsZero(const Flag& f) {
  std::string type = f.value->Type();
  const std::string& d = f.DefValue;
  if (type == "bool") return d == "false";
  if (type == "duration") return d == "0" || d == "0s";
  if (type == "int" || type == "int64" || type == "float64") return d == "0";
  if (type == "string") return d.empty();
  if (type == "intSlice" || type == "stringSlice" || type == "stringArray") return d == "[]";
  return d == "false" || d == "<nil>" || d.empty() || d == "0";
}

// The placeholder after the flag name, and the usage text: a `word` in back
// quotes names the placeholder, otherwise the value's kind does.
std::pair<std::string, std::string> UnquoteUsage(const Flag& f) {
  std::string usage = f.Usage;
  size_t open = usage.find('`');
  // "Write to `file`" gives the placeholder "file" and the text "Write to file". With a single
  // back quote the text is kept as it is and the kind supplies the placeholder.
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  std::string name = f.value->Type();
  // A bool gets no placeholder, as it is normally given without a value. Kinds not listed, such as
  // duration, keep their type name.
  if (name == "bool") name = "";
  else if (name == "float64") name = "float";
  else if (name == "int64") name = "int";
  else if (name == "stringSlice") name = "strings";
  else if (name == "intSlice") name = "ints";
  return {name, usage};
}

}  // namespace

// Works in two passes, because the width of the left column is known only after every visible flag
// has been formatted. The first pass records where each left part ends, the second pads it so that
// all usage texts start in the same column.
std::string FlagSet::FlagUsages() const {
  std::vector<std::string> lines;
  std::vector<size_t> split;
  size_t maxlen = 0;
  for (const Flag* f : Sorted()) {
    if (f->Hidden) continue;
    std::string line;
    if (!f->Shorthand.empty() && f->ShorthandDeprecated.empty()) {
      line = "  -" + f->Shorthand + ", --" + f->Name;
    } else {
      // Six spaces take the place of "  -x, ", so the long names line up.
      line = "      --" + f->Name;
    }
    auto [varname, usage] = UnquoteUsage(*f);
    if (!varname.empty()) line += " " + varname;
    // Shows the value used when none is given, as in --color string[="auto"]. A bool whose value
    // is "true" shows nothing, since that is what anyone expects of it.
    if (!f->NoOptDefVal.empty()) {
      std::string type = f->value->Type();
      if (type == "string") line += "[=\"" + f->NoOptDefVal + "\"]";
      else if (type == "bool") {
        if (f->NoOptDefVal != "true") line += "[=" + f->NoOptDefVal + "]";
      } else {
        line += "[=" + f->NoOptDefVal + "]";
      }
    }
    // The width has to be taken before the usage text is appended, as it is also the point where
    // the line is cut again below.
    split.push_back(line.size());
    maxlen = std::max(maxlen, line.size());
    line += usage;
    if (!DefaultIsZero(*f)) {
      if (f->value->Type() == "string") line += " (default " + tarqo::Quote(f->DefValue) + ")";
      else line += " (default " + f->DefValue + ")";
    }
    // MarkDeprecated hides the flag, so this is reached only if Hidden was cleared afterwards or
    // Deprecated was set directly.
    if (!f->Deprecated.empty()) line += " (DEPRECATED: " + f->Deprecated + ")";
    lines.push_back(std::move(line));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i].substr(0, split[i]);
    out += ' ';
    // With left parts of 12 and 20 characters, maxlen is 20 and the gaps are 1+9+1 and 1+1+1, so
    // both texts start after 23 characters.
    out += std::string(maxlen + 1 - split[i], ' ');
    out += ' ';
    out += lines[i].substr(split[i]);
    out += '\n';
  }
  return out;
}

// The value is stored first, so a refused one causes neither a deprecation notice nor a Changed
// mark.
Error FlagSet::SetFlag(Flag& f, std::string_view value, std::ostream& notices) {
  if (Error err = f.value->Set(value)) {
    return Error::Wrap(tarqo::Sprintf("invalid argument %q for %q flag: %v", value, f.DisplayName(), err), err);
  }
  if (!f.Deprecated.empty()) notices << "Flag --" << f.Name << " has been deprecated, " << f.Deprecated << "\n";
  f.Changed = true;
  return {};
}

// Flags and positional arguments may be mixed; the latter are collected in their order. An error
// ends the parse at once without undoing anything, so flags set earlier on the line keep their new
// values. A repeated flag is passed to its value's Set each time, in order.
Result<ParseResult> FlagSet::Parse(const std::vector<std::string>& args, std::ostream& notices) {
  ParseResult out;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i++];
    // A lone "-" and an empty argument are positional.
    if (s.size() < 2 || s[0] != '-') {
      out.args.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--": everything after it is positional
        // Records how many positional arguments came before the dashes: "a -- b c" gives the
        // arguments a, b, c and a length of 1.
        out.argsLenAtDash = static_cast<int>(out.args.size());
        out.args.insert(out.args.end(), args.begin() + static_cast<long>(i), args.end());
        break;
      }
      std::string_view body = std::string_view(s).substr(2);
      // The body has at least one character here, because a bare "--" was handled above. This
      // refuses "---x" and "--=x".
      if (body[0] == '-' || body[0] == '=') return Error::New("bad flag syntax: " + s);
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Flag* f = Lookup(name);
      if (f == nullptr) return Error::New(tarqo::Sprintf("unknown flag: --%s", name));
      std::string value;
      // The order matters: text after "=" wins, even when it is empty, then the value for a bare
      // flag, and only then the next argument. That argument is taken as it is, even if it starts
      // with a dash.
      if (eq != std::string_view::npos) {
        value = std::string(body.substr(eq + 1));
      } else if (!f->NoOptDefVal.empty()) {
        value = f->NoOptDefVal;
      } else if (i < args.size()) {
        value = args[i++];
      } else {
        return Error::New("flag needs an argument: " + s);
      }
      if (Error e = SetFlag(*f, value, notices)) return e;
      continue;
    }
    // One or more shorthands: -abc, -ovalue, -o=value, -o value.
    std::string_view shorts = std::string_view(s).substr(1);
    // In "-vofile", with v a bool and o a string, v becomes "true" and leaves "ofile"; o then
    // takes "file" and ends the group.
    while (!shorts.empty()) {
      char c = shorts[0];
      Flag* f = ShorthandLookup(c);
      if (f == nullptr) {
        return Error::New(tarqo::Sprintf("unknown shorthand flag: '%s' in -%s", std::string(1, c), shorts));
      }
      std::string value;
      // By default the letters after this one stay in the group. The branches that use them up as
      // a value clear rest, or they would be parsed again as flags.
      std::string_view rest = shorts.substr(1);
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = std::string(shorts.substr(2));
        rest = {};
      } else if (!f->NoOptDefVal.empty()) {
        value = f->NoOptDefVal;
      } else if (shorts.size() > 1) {
        value = std::string(shorts.substr(1));
        rest = {};
      } else if (i < args.size()) {
        value = args[i++];
      } else {
        return Error::New(tarqo::Sprintf("flag needs an argument: '%s' in -%s", std::string(1, c), shorts));
      }
      // Written only when the letter was used and before the value is checked, so it appears even
      // if the value is then refused. A flag that is itself deprecated adds its own notice in
      // SetFlag.
      if (!f->ShorthandDeprecated.empty()) {
        notices << "Flag shorthand -" << f->Shorthand << " has been deprecated, " << f->ShorthandDeprecated << "\n";
      }
      if (Error e = SetFlag(*f, value, notices)) return e;
      shorts = rest;
    }
  }
  return out;
}

}  // namespace cmdline
