// Rendering a type's trees of Rego files and Rego templates into finished
// modules at their store paths.
#include <re2/re2.h>

#include <set>

#include "eval/evaluator.h"
#include "eval/sandbox.h"
#include "http/errors.h"
#include "rego/syntax/format.h"
#include "rego/syntax/parser.h"
#include "rego/syntax/transform.h"
#include "services/systems/configurator/templates/system_type.h"
#include "services/systems/configurator/templates/template_parameters.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace tarqo::templates {

namespace {

constexpr std::string_view kRego = ".rego";
constexpr std::string_view kTemplate = ".rego.template";

const RE2& PackageClause() {
  // With (?m) the caret matches at the start of each line, so comments may stand above the clause.
  // The group takes the rest of that line, a trailing comment included.
  static const RE2* re = new RE2(R"((?m)^\s*package\s+(.+))");
  return *re;
}

bool Protected(std::string_view first) { return first == "metadata" || first == "stacks"; }

// The dotted data reference of a store path ("data.metadata.s1.labels",
// bracket form for segments that need it).
Result<std::string> DataRef(const fs::Path& p) {
  TARQO_ASSIGN_OR_RETURN(std::string dots, eval::PathToDotNotation(p.String()));
  return "data." + dots;
}

// A reference text as the terms of a move; "data." alone is the root.
Result<std::vector<rego::Term>> RefTerms(std::string_view text) {
  // TypelibBasePath() can be empty, which leaves "data." as the target of a move; read as the
  // root, it turns data.TYPELIBBASE.v into data.v.
  if (text == "data.") text = "data";
  return rego::ParseRefPath(text);
}

// An empty module whose package names the store key as its file.
rego::Module EmptyModule(std::string_view storeKey) {
  rego::Module m;
  m.version = rego::RegoVersion::V0;
  m.package.loc = rego::Location(new rego::SourceFile(std::string(storeKey), ""), 0, 0, 0, 0);
  return m;
}

}  // namespace

// Puts the first prefix and a dot in front of the package name, unless the name already begins
// with one of the prefixes; the later ones are recognised but never inserted. With global.x first,
// "package lib" becomes "package global.x.lib". Without a package clause or prefixes the text
// comes back unchanged.
std::string SystemType::prependPackagePrefix(std::string_view text, const std::vector<std::string>& prefixes) {
  re2::StringPiece name;
  if (prefixes.empty() || !RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), PackageClause(), &name)) {
    return std::string(text);
  }
  std::string_view pkg(name.data(), name.size());
  for (const auto& p : prefixes) {
    if (pkg.starts_with(p)) return std::string(text);
  }
  // The match is a view into text, so the pointer difference is the offset of the name: 8 for
  // "package lib".
  size_t at = static_cast<size_t>(name.data() - text.data());
  std::string out(text.substr(0, at));
  out += prefixes.front();
  out += '.';
  out += text.substr(at);
  return out;
}

// Parses the text, applies the renames to package and references, checks the package and formats
// the result. storeKey must already be the final path, with id or library prefix, because the
// package is checked against it. Empty text is not parsed and gives an empty module for the same
// key.
Result<SystemType::MovedPolicy> SystemType::movePolicy(const Context& ctx, std::string_view storeKey,
                                                       std::string_view text,
                                                       const std::map<std::string, std::string>& renames) const {
  if (text.empty()) return MovedPolicy{"", EmptyModule(storeKey)};
  rego::ParserOptions opts;
  opts.version = rego::RegoVersion::V0;
  opts.processAnnotations = false;
  TARQO_ASSIGN_OR_RETURN(rego::Module parsed, rego::ParseModule(storeKey, text, opts));
  std::vector<rego::RefMove> moves;
  moves.reserve(renames.size());
  for (const auto& [from, to] : renames) {
    rego::RefMove mv;
    TARQO_ASSIGN_OR_RETURN(mv.from, RefTerms(from));
    TARQO_ASSIGN_OR_RETURN(mv.to, RefTerms(to));
    moves.push_back(std::move(mv));
  }
  TARQO_ASSIGN_OR_RETURN(rego::Module moved, rego::MoveRefs(std::move(parsed), moves));
  // The check has to follow the move: "package stacks.other.x" fits the key
  // stacks/s1/other/x/y.rego only once the move has made it stacks.s1.other.x.
  if (Error err = eval::ValidateModuleName(ctx, storeKey, moved, *eval::IdentitySandbox())) return err;
  rego::FormatOptions fmt;
  fmt.version = rego::RegoVersion::V0;
  TARQO_ASSIGN_OR_RETURN(std::string formatted, rego::FormatModule(moved, fmt));
  return MovedPolicy{std::move(formatted), std::move(moved)};
}

// Each .rego or .rego.template file has its path rendered and checked, then its text loaded and
// rendered, and goes through movePolicy to the receiver; the first error ends the walk. Without
// contents the receiver gets empty texts, but paths are still rendered and checked. Typelib mode
// leaves out the namespace checks, since its files land below the library path.
Error SystemType::RenderPolicyTree(const Context& ctx0, const templates::TemplateParameters& params,
                                   FileTreeWalker& walker, const PolicyPathFilter& filter, bool typelibMode,
                                   const ModuleReceiver& receive, bool withContents) const {
  // One budget for all the templates of this render.
  const Context ctx = WithTemplateBudget(ctx0);
  const std::vector<std::string> globals = eval::GlobalPrefixes();
  const std::string typelibNs = TypelibNs();
  const fs::Path typelibPath = fs::NewPath(TypelibPath());

  // These moves hold for every file of the render. There is one target per source name, so of two
  // dependencies with the same alias the later one counts.
  std::map<std::string, std::string> renames;
  renames["data.TYPELIB"] = "data." + typelibNs;
  if (!Manifest.Prototype.empty()) renames["data.TYPELIBBASE"] = "data." + TypelibBasePath();
  for (const auto& dep : Dependencies) {
    if (dep.Alias.empty()) continue;
    std::string from = dep.Alias.starts_with("data.") ? dep.Alias : "data." + dep.Alias;
    renames[from] = "data." + TypelibForType(dep.Type);
  }

  return walker.Walk([&](const fs::Path& path, const ContentLoader& load) -> Error {
    if (path.empty()) return {};
    const std::string_view last = path.back();
    const bool isTemplate = last.ends_with(kTemplate);
    if (!isTemplate && !last.ends_with(kRego)) return {};
    const std::string sourcePath = path.String();

    fs::Path policyPath = path;
    if (isTemplate) {
      std::string_view withoutSuffix(sourcePath);
      withoutSuffix.remove_suffix(std::string_view(".template").size());
      auto rendered = RenderTemplate(ctx, withoutSuffix, params);
      if (!rendered.ok()) {
        return http::InvalidParamErrorWithCause(
            Sprintf("cannot render policy path %s: %s", sourcePath, rendered.error().Message()), rendered.error());
      }
      policyPath = fs::NewPath(*rendered);
    }
    // A module needs a folder, which gives its package, and a file name. This runs before the
    // library path is joined on, so a library's top-level util.rego is refused too.
    if (policyPath.size() < 2) return http::InvalidParamErrorf("invalid policy path %s", sourcePath);

    bool insertId = false;
    if (!typelibMode) {
      const std::string_view first = policyPath[0];
      if (Protected(first)) {
        // One more folder is required here: metadata/labels.rego has two segments and fails,
        // metadata/labels/labels.rego has three and passes. So policyPath[1] is a folder when it
        // is compared with the id.
        if (policyPath.size() < 3) return http::InvalidParamErrorf("policy %s in protected namespace", sourcePath);
        insertId = policyPath[1] != params.id();
      } else {
        for (const auto& g : globals) {
          if (first == g) return http::InvalidParamErrorf("policy path cannot start with %s prefix", g);
        }
      }
    }
    // The filter sees the rendered path before the id or library prefix is added. It runs ahead of
    // the load, so a rejected file is never read, though it must still pass the path checks above.
    if (filter && !filter(policyPath)) return {};

    std::string text;
    if (withContents) {
      TARQO_ASSIGN_OR_RETURN(std::string bytes, load(ctx));
      if (isTemplate) {
        auto rendered = RenderTemplate(ctx, bytes, params);
        if (!rendered.ok()) {
          return http::InvalidParamErrorWithCause(
              Sprintf("cannot render policy %s: %s", sourcePath, rendered.error().Message()), rendered.error());
        }
        // Trimming lets a template switch its whole module off: one that renders to nothing but
        // blanks becomes empty and is dropped below.
        text = std::string(utf8::TrimSpace(*rendered));
      } else {
        text = std::move(bytes);
      }
      // This belongs inside the withContents branch: without contents the text is empty for each
      // file, and the receiver must still get them.
      if (text.empty()) return {};
    }

    std::map<std::string, std::string> moves = renames;
    if (insertId) {
      // Protected namespaces live under the owner's id: data.metadata.x
      // becomes data.metadata.<id>.x.
      fs::Path from = policyPath.Slice(0, 2);
      fs::Path to = fs::Path({policyPath[0], params.id(), policyPath[1]});
      auto fromRef = DataRef(from);
      auto toRef = DataRef(to);
      if (!fromRef.ok() || !toRef.ok()) {
        return http::InvalidParamErrorf("invalid policy path %s", sourcePath);
      }
      moves[*fromRef] = *toRef;
      // Both references are taken before the path changes. For stacks/other/x/y.rego and id s1 the
      // move is data.stacks.other to data.stacks.s1.other, and the path becomes stacks/s1 joined
      // with other/x/y.rego.
      policyPath = fs::Path({policyPath[0], params.id()}).Join(policyPath.Slice(1));
    }
    if (typelibMode) {
      policyPath = typelibPath.Join(policyPath);
      // A package that already starts with TYPELIB gets no second prefix; the data.TYPELIB rename
      // in movePolicy turns it into the library namespace.
      if (withContents) text = prependPackagePrefix(text, {typelibNs, "TYPELIB"});
    }
    auto moved = movePolicy(ctx, policyPath.String(), text, moves);
    if (!moved.ok()) {
      return http::InvalidParamErrorWithCause(
          Sprintf("invalid %s policy: %s", typelibMode ? "typelib rego" : "rego", moved.error().Message()),
          moved.error());
    }
    return receive(sourcePath, moved->text, moved->module);
  });
}

Result<std::optional<std::map<std::string, PolicyConfig>>> SystemType::RenderPolicies(
    const Context& ctx0, const templates::TemplateParameters& params, const PolicyPathFilter& filter,
    bool withContents) const {
  const Context ctx = WithTemplateBudget(ctx0);
  using Out = std::optional<std::map<std::string, PolicyConfig>>;
  TARQO_ASSIGN_OR_RETURN(fs::FileTreePtr tree, fileTree(ctx));
  fs::FileTreePtr policies = tree ? tree->Child("policies") : nullptr;
  if (!policies) return Out();

  // A working copy: the first module of a store folder takes its source folder's entry out, and
  // the entries left over feed the loop after the walk.
  std::map<std::string, PolicyConfig> working = Policies;
  std::map<std::string, PolicyConfig> result;
  nsTreeWalker walker(policies);
  Error err = RenderPolicyTree(
      ctx, params, walker, filter, false,
      [&](const std::string& sourcePath, const std::string& text, const rego::Module& module) -> Error {
        // The store path comes from the module, because sourcePath is still unrendered and lacks
        // the id. The manifest lookup below needs exactly that source form.
        const fs::Path key = fs::NewPath(module.package.loc.File());
        const std::string dir = key.Directory().String();
        auto it = result.find(dir);
        if (it == result.end()) {
          PolicyConfig cfg;
          cfg.Generate = "once";
          const std::string srcDir = fs::NewPath(sourcePath).Directory().String();
          if (auto w = working.find(srcDir); w != working.end()) {
            cfg = std::move(w->second);
            working.erase(w);
          }
          cfg.Modules.clear();
          it = result.emplace(dir, std::move(cfg)).first;
        }
        it->second.Modules[key.FileName()] = text;
        return {};
      },
      withContents);
  if (err) return err;

  // Folders of the manifest without any file are listed too, without modules.
  for (auto& [key, cfg] : working) {
    auto rendered = RenderTemplate(ctx, key, params);
    if (!rendered.ok()) {
      return http::InvalidParamErrorWithCause(
          Sprintf("cannot render policy path %s: %s", key, rendered.error().Message()), rendered.error());
    }
    fs::Path path = fs::NewPath(*rendered);
    if (path.empty()) return http::InvalidParamErrorf("invalid policy path %s", key);
    if (Protected(path[0])) {
      if (path.size() < 2) continue;
      // The same id insertion as in the walk, but on a folder, so two segments are enough. The
      // filter below gets the folder with its id, where the walk gives it a file path from before
      // the insertion.
      if (path[1] != params.id()) path = fs::Path({path[0], params.id()}).Join(path.Slice(1));
    }
    if (filter && !filter(path)) continue;
    cfg.Modules.clear();
    result[path.String()] = std::move(cfg);
  }
  return Out(std::move(result));
}

// Makes one package per library folder, with contents and without a filter. The map orders the
// packages by folder, while the modules within one keep the order of the walk.
Result<std::vector<systemtypes::Package>> SystemType::RenderTypelibPolicies(const Context& ctx0) const {
  const Context ctx = WithTemplateBudget(ctx0);
  const templates::TemplateParameters params = TemplateParameters(ctx, nullptr);
  TARQO_ASSIGN_OR_RETURN(fs::FileTreePtr tree, fileTree(ctx));
  fs::FileTreePtr typelib = tree ? tree->Child("typelib") : nullptr;
  if (!typelib) return std::vector<systemtypes::Package>();

  std::map<std::string, std::vector<systemtypes::ModuleDefinition>> byDir;
  nsTreeWalker walker(typelib);
  Error err = RenderPolicyTree(
      ctx, params, walker, nullptr, true,
      [&](const std::string&, const std::string& text, const rego::Module& module) -> Error {
        const fs::Path key = fs::NewPath(module.package.loc.File());
        std::string name = key.FileName();
        if (name.ends_with(kRego)) name.resize(name.size() - kRego.size());
        byDir[key.Directory().String()].push_back(systemtypes::NewModuleDefinition(std::move(name), text, true));
        return {};
      },
      true);
  if (err) return err;
  std::vector<systemtypes::Package> out;
  out.reserve(byDir.size());
  for (auto& [dir, modules] : byDir) out.push_back(systemtypes::NewPackage("global", "", dir, std::move(modules)));
  return out;
}

// This type decides whether there is a result at all, but the entries come from the type in the
// parameters when they carry one. Names are templates too, and if two render alike, the one
// visited later replaces the earlier.
Result<std::optional<std::map<std::string, DatasourceConfig>>> SystemType::RenderDatasources(
    const Context& ctx0, const templates::TemplateParameters& params) const {
  const Context ctx = WithTemplateBudget(ctx0);
  using Out = std::optional<std::map<std::string, DatasourceConfig>>;
  if (Datasources.empty()) return Out();
  const SystemType& type = params.systemType() ? *params.systemType() : *this;
  std::map<std::string, DatasourceConfig> out;
  for (const auto& [name, ds] : type.Datasources) {
    TARQO_ASSIGN_OR_RETURN(std::string rendered, renderString(ctx, json::String(name), params));
    DatasourceConfig cfg = ds;
    if (!ds.Config.IsAbsent()) {
      TARQO_ASSIGN_OR_RETURN(json::Json c, renderObject(ctx, ds.Config, params));
      cfg.Config = c.AsObject();
    }
    out[rendered] = std::move(cfg);
  }
  return Out(std::move(out));
}

Error nsTreeWalker::Walk(const FileVisitor& visit) {
  if (!ft) return {};
  return ft->Walk([&](const fs::FileTreePtr& node, const fs::Path& path) -> Error {
    const fs::FilePtr& file = node->OwnFile();
    if (!file || file->FileType() != fs::FileTypeFile) return {};
    // The loader keeps its own copy of the file pointer and reads nothing until it is called, so
    // skipping a path costs no read. A file without contents loads as an empty string.
    ContentLoader load = [file](const Context& ctx) -> Result<std::string> {
      TARQO_ASSIGN_OR_RETURN(std::optional<std::string> text, fs::StringContents(ctx, file));
      return text.value_or(std::string());
    };
    return visit(path, load);
  });
}

}  // namespace tarqo::templates
