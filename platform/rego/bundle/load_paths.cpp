#include "rego/bundle/load_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "rego/bundle/merge.h"
#include "rego/syntax/parser.h"
#include "rego/value/errors.h"
#include "rego/value/value_json.h"
#include "utils/ferrors/ferrors.h"
#include "utils/osfile.h"

namespace rego::bundle {

namespace {

namespace fs = std::filesystem;
using Path = std::vector<std::string>;

std::string Clean(std::string p) {
  while (p.rfind("./", 0) == 0) p = p.substr(2);
  return p;
}

std::string KeyText(const Value& k) { return k.Is(Kind::String) ? k.Str() : ToJSON(k); }

// Whether the text can be a module at all: after a byte-order mark, space
// and comments, it starts with `package`. Spares parsing a large data file.
bool MayBeModule(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (;;) {
    const size_t i = text.find_first_not_of(" \t\r\n");
    if (i == std::string_view::npos) return false;
    text.remove_prefix(i);
    if (text[0] != '#') break;
    const size_t eol = text.find('\n');
    if (eol == std::string_view::npos) return false;
    text.remove_prefix(eol);
  }
  if (!text.starts_with("package")) return false;
  const char next = text.size() > 7 ? text[7] : ' ';
  return !(std::isalnum(static_cast<unsigned char>(next)) || next == '_');
}

struct File {
  std::string path;
  Path at;  // where its data goes
  int statErr = 0;  // errno of a path that could not be looked at
  bool named = false;  // given as an argument, not found in a folder
};

// Depth first, each directory's entries in name order.
void Walk(const fs::path& dir, Path at, std::vector<File>* out) {
  std::vector<fs::directory_entry> entries;
  for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    if (e.is_directory()) {
      Path sub = at;
      sub.push_back(e.path().filename().string());
      Walk(e.path(), std::move(sub), out);
    } else if (e.is_regular_file()) {
      out->push_back({e.path().string(), at});
    }
  }
}

}  // namespace

LoadedPaths LoadPaths(const std::vector<std::string>& paths, RegoVersion version) {
  ParserOptions po;
  po.version = version;
  std::vector<File> files;
  LoadedPaths out;
  for (const auto& p : paths) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
      // Reported in its place among the files.
      files.push_back({p, {}, errno});
      continue;
    }
    if (S_ISDIR(st.st_mode)) Walk(p, {}, &files);
    else files.push_back({p, {}, 0, true});
  }
  DataMerger merged;
  // The files that put data in place, by their tags in the merger.
  std::vector<std::string> owners;
  for (const auto& f : files) {
    std::string name = Clean(f.path);
    auto problem = [&](std::string msg) { out.problems.push_back({name, std::move(msg)}); };
    if (f.statErr) {
      out.files.push_back(name);
      problem("stat " + f.path + ": " + tarqo::ErrnoText(f.statErr));
      continue;
    }
    bool rego = f.path.ends_with(".rego"), json = f.path.ends_with(".json");
    bool known = rego || json || f.path.ends_with(".yaml") || f.path.ends_with(".yml");
    // A folder's files are chosen by their names; a file named as an
    // argument is read whatever its name.
    if (!known && !f.named) continue;
    out.files.push_back(name);
    auto text = tarqo::ReadFile(f.path);
    if (!text.ok()) {
      problem(text.error().Message());
      continue;
    }
    if (!known && MayBeModule(*text) && ParseModule(name, *text, po).ok()) rego = true;
    if (rego) {
      out.modules[name] = std::move(*text);
      continue;
    }
    tarqo::Result<Value> v = Value();
    {
      // The tools load data once and keep it to the end (see PermanentScope).
      PermanentScope permanent;
      if (json) {
        v = ParseJSONValue(*text);
      } else if (known) {
        v = ParseYAMLValue(*text);
        if (!v.ok()) v = tarqo::Error::New("error converting YAML to JSON: " + v.error().Message());
      } else {
        // Not a module: JSON, else YAML, else nothing known. Valid JSON
        // whose numbers cannot be read stays that error.
        v = ParseJSONValue(*text);
        if (!v.ok() && !IsRefusedNumber(v.error())) {
          v = ParseYAMLValue(*text);
          if (!v.ok()) v = tarqo::Error::New("can't recognize file type");
        }
      }
    }
    if (!v.ok()) {
      problem(name + ": " + v.error().Message());
      continue;
    }
    if (f.at.empty() && !v->Is(Kind::Object)) {
      problem(name + ": document must be of type object");
      continue;
    }
    DataMerger::Conflict c;
    if (!merged.Insert(f.at, *v, static_cast<int>(owners.size()), &c)) {
      std::string at = "data";
      for (const auto& k : c.path) at += "." + KeyText(k);
      problem(name + ": merge error: conflicting values at " + at + ", also defined in " +
              (c.owner >= 0 ? owners[static_cast<size_t>(c.owner)] : std::string()));
      continue;
    }
    owners.push_back(name);
  }
  out.data = merged.Take();
  return out;
}

std::vector<LoadingError> LoadingErrors(const LoadedPaths& loaded, const tarqo::Error& parseErr) {
  std::map<std::string, std::vector<LoadingError>> byFile;
  for (const auto& p : loaded.problems) byFile[p.file].push_back({p.message});
  std::vector<LoadingError> other;
  if (parseErr) {
    if (const auto* ae = tarqo::As<AstErrors>(parseErr)) {
      for (size_t i = 0; i < ae->errors.size(); i++)
        byFile[std::string(ae->errors[i].loc.File())].push_back({"", static_cast<int>(i)});
    } else {
      other.push_back({parseErr.Message()});
    }
  }
  std::vector<LoadingError> out;
  for (const auto& f : loaded.files) {
    auto it = byFile.find(f);
    if (it == byFile.end()) continue;
    out.insert(out.end(), it->second.begin(), it->second.end());
    byFile.erase(it);
  }
  out.insert(out.end(), other.begin(), other.end());
  return out;
}

std::string LoadingErrorsText(const std::vector<std::string>& messages) {
  if (messages.size() == 1) return "1 error occurred during loading: " + messages[0];
  std::string s = std::to_string(messages.size()) + " errors occurred during loading:";
  for (const auto& m : messages) s += "\n" + m;
  return s;
}

}  // namespace rego::bundle
