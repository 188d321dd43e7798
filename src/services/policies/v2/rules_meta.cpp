/*
 * Files the YAML in a module's metadata comments under the rule each block stands above.
 * ExtractRulesMeta goes through the comments once in row order and gathers a block while the rows
 * are adjacent; at the first gap it asks findRule for the owner and deserializeMeta for the
 * content. A last pass adds empty sets for rules that got none. The text must be the source the
 * module was parsed from, because the rows of comments and rules are used as positions in its
 * lines.
 */
#include "services/policies/v2/rules_meta.h"

#include <cctype>

#include "json/record.h"
#include "rego/value/ast.h"
#include "services/policies/v1/policy-index/policy_index.h"
#include "yaml/yaml.h"

namespace tarqo::policies {

namespace {

// A rule's name: the first term of its head reference, else the head's name.
std::string ruleName(const rego::Rule& rule) {
  if (!rule.head.ref.empty()) {
    const rego::Value& v = rule.head.ref[0].value;
    // A variable or string gives its plain text, so the head a.b.c is named "a"; other terms use
    // their printed form.
    if (v.Is(rego::Kind::Var) || v.Is(rego::Kind::String)) return v.Str();
    return v.String();
  }
  return rule.head.name;
}

// The cast matters: isspace is undefined for negative char values, which bytes beyond ASCII can
// be.
bool blankOrComment(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
  return i == line.size() || line[i] == '#';
}

// Replaces the first occurrence of from in s.
void replaceFirst(std::string& s, std::string_view from, std::string_view to) {
  size_t i = s.find(from);
  if (i != std::string::npos) s.replace(i, from.size(), to);
}

}  // namespace

std::optional<std::string> findRule(const std::vector<std::string>& lines, int row, const rego::Module& module) {
  int r = row < 1 ? 1 : row;
  while (r <= static_cast<int>(lines.size()) && blankOrComment(lines[r - 1])) r++;
  // If nothing but blanks and comments followed, r is now one past the last line.
  if (r == module.package.loc.Row()) return std::string();
  for (const rego::Rule& rule : module.rules) {
    if (rule.loc.Row() != r) continue;
    // The first rule starting on this row decides; a function or default rule ends the search even
    // if another rule shares the row.
    if (rule.head.IsFunction() || rule.isDefault) return std::nullopt;
    return ruleName(rule);
  }
  return std::nullopt;
}

DeserializedMeta deserializeMeta(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) {
    text += l;
    text += '\n';
  }
  std::string msg;
  auto doc = yaml::Parse(text);
  if (!doc.ok()) {
    msg = "error converting YAML to JSON: " + doc.error().Message();
  } else {
    json::Object m;
    if (Error err = json::Unmarshal(*doc, &m)) {
      msg = "error unmarshaling JSON: while decoding JSON: " + err.Message();
    } else {
      // An empty block decodes to a null map. It becomes an empty object, so the value is still
      // set and the block does not look like a failure.
      return DeserializedMeta{m ? m : json::NewObject(), ""};
    }
  }
  replaceFirst(msg, "error converting YAML to JSON: ", "");
  // For example, "... json: cannot unmarshal array into T" becomes "metadata parser: cannot
  // unmarshal array" after this line and the cut below.
  replaceFirst(msg, "error unmarshaling JSON: while decoding JSON: json:", "metadata parser:");
  // Leave out the native type the decoder was filling.
  if (size_t i = msg.find(" into "); i != std::string::npos && i > 0) msg.resize(i);
  return DeserializedMeta{std::nullopt, msg};
}

RulesMetadata ExtractRulesMeta(const rego::Module& module, std::string_view text) {
  std::vector<std::string> lines;
  std::string all(text);
  // Adds one last line for the closing comment, whose row is therefore lines.size().
  all += "\n#";
  for (size_t start = 0;;) {
    size_t nl = all.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(all.substr(start));
      break;
    }
    lines.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  // A closing comment below everything completes the last block.
  struct comment {
    std::string_view text;
    int row;
  };
  std::vector<comment> comments;
  comments.reserve(module.comments.size() + 1);
  for (const rego::Comment& c : module.comments) comments.push_back({c.text, c.loc.Row()});
  comments.push_back({"", static_cast<int>(lines.size())});

  RulesMetadata out;
  bool open = false;
  std::string name;
  std::vector<std::string> block;
  int lastRow = -2;
  for (size_t i = 0; i < comments.size();) {
    const comment& c = comments[i];
    if (!open) {
      if (auto header = policyindex::MatchMetadataHeader(c.text)) {
        open = true;
        name = std::move(*header);
        block.clear();
        lastRow = c.row;
      }
      i++;
      continue;
    }
    if (c.row == lastRow + 1) {
      // Any comment right below the block joins it, a header included.
      block.emplace_back(c.text);
      lastRow = c.row;
      i++;
      continue;
    }
    // A gap ends the block. With a block on rows 2 and 3 and the next comment on row 5, 5 > 4
    // closes it and the search for its rule starts at row 4.
    if (c.row > lastRow + 1) {
      if (auto rule = findRule(lines, lastRow + 1, module)) {
        DeserializedMeta m = deserializeMeta(block);
        RuleMetadata record;
        if (m.value) record.Metadata = *m.value;
        record.Error = m.error;
        // Assignment replaces an earlier record of the same name, so the lower of two such blocks
        // above one rule wins.
        out[*rule][name] = std::move(record);
      }
      open = false;
      continue;  // the same comment may open the next block
    }
    i++;  // comments come in row order; nothing else can happen
  }

  for (const rego::Rule& rule : module.rules) {
    if (rule.head.IsFunction()) continue;
    // try_emplace leaves collected records alone. Default rules are listed here too, although
    // findRule never gives them a block.
    out.try_emplace(ruleName(rule));
  }
  return out;
}

}  // namespace tarqo::policies
