// Handing out the assets of a type package: files of the "assets" and
// "typeassets" folders rendered as templates or raw, folders as tarballs.
#include <map>

#include "http/errors.h"
#include "services/systems/configurator/templates/reader.h"
#include "services/systems/configurator/templates/system_type.h"
#include "services/systems/configurator/templates/template_parameters.h"
#include "utils/sprintf.h"

namespace tarqo::templates {

namespace {

using AssetResult = systemtypes::SystemTypePlugin::AssetResult;

// One row of the extension table. contentType views a string literal, so copying a row is cheap;
// rendered picks the branch in renderFile, template text or raw bytes.
struct FileKind {
  std::string_view contentType;
  bool rendered;
};

// By extension, letter case kept. Images are never run through templates.
const FileKind& KindOf(std::string_view ext) {
  // The transparent comparator lets find take a string_view without building a std::string. The
  // map is left allocated, so references into it stay valid until the process ends.
  static const auto* table = new std::map<std::string, FileKind, std::less<>>{
      {".gz", {"application/gzip", false}},
      {".js", {"application/octet-stream", false}},
      {".bin", {"application/octet-stream", false}},
      {".css", {"application/octet-stream", false}},
      {".gif", {"application/octet-stream", false}},
      {".htm", {"application/xml", true}},
      {".jpg", {"application/octet-stream", false}},
      {".pdf", {"application/octet-stream", false}},
      {".png", {"application/octet-stream", false}},
      {".svg", {"application/octet-stream", false}},
      {".tar", {"application/x-tar", false}},
      {".tgz", {"application/gzip", false}},
      {".xml", {"application/xml", true}},
      {".yml", {"application/x-yaml", true}},
      {".zip", {"application/zip", false}},
      {".html", {"application/xml", true}},
      {".jpeg", {"application/octet-stream", false}},
      {".json", {"application/json", true}},
      {".yaml", {"application/x-yaml", true}},
      {".webp", {"image/webp", false}},
  };
  static const FileKind text{"text/plain", true};
  // An extension that is not listed, an empty one included, counts as a text template: "README"
  // and "a.JSON" are both rendered and served as text/plain.
  auto it = table->find(ext);
  return it == table->end() ? text : it->second;
}

}  // namespace

// A path that does not exist gives a null tree and no error, so AssetExists can answer false while
// Asset turns the same result into not found.
Result<fs::FileTreePtr> SystemType::getAssetFileTree(const Context& ctx, const fs::Path& path,
                                                     std::string_view folder) const {
  TARQO_ASSIGN_OR_RETURN(fs::FileTreePtr node, fileTree(ctx));
  if (!node) return fs::FileTreePtr();
  node = node->Child(folder);
  // The walk stops at the first absent segment, which keeps Child from being called on null. An
  // empty path yields the folder itself.
  for (size_t i = 0; node && i < path.size(); i++) node = node->Child(path[i]);
  return node;
}

// Only the node is tested, so a folder exists as much as a file does.
Result<bool> SystemType::AssetExists(const Context& ctx, const std::string& name, bool typeAssets) const {
  TARQO_ASSIGN_OR_RETURN(fs::FileTreePtr node,
                         getAssetFileTree(ctx, fs::NewPath(name), typeAssets ? "typeassets" : "assets"));
  return node != nullptr;
}

Result<AssetResult> SystemType::Asset(const Context& ctx0, const std::string& name,
                                      const templates::TemplateParameters& params) const {
  // The budget is set once here, before the branch, so the files of a folder are rendered under
  // the same context rather than each under a fresh one.
  const Context ctx = WithTemplateBudget(ctx0);
  fs::Path path = fs::NewPath(name);
  // Parameters without an id mean that no single system is asking, which selects the assets of the
  // type.
  TARQO_ASSIGN_OR_RETURN(fs::FileTreePtr node,
                         getAssetFileTree(ctx, path, params.id().empty() ? "typeassets" : "assets"));
  if (!node) return http::NotFoundErrorf("invalid asset %s", name);
  const fs::FilePtr& f = node->OwnFile();
  // A node can have children but no file entry of its own; it is served as a folder too.
  if (!f || f->FileType() == fs::FileTypeDirectory) return renderFolder(ctx, path, node, params);
  if (f->FileType() == fs::FileTypeFile) return renderFile(ctx, path, f, params);
  return http::InvalidParamErrorf("invalid asset %s", name);
}

Result<AssetResult> SystemType::renderFolder(const Context& ctx, const fs::Path& path, const fs::FileTreePtr& node,
                                             const templates::TemplateParameters& params) const {
  // The callback receives paths relative to the served folder. The folder's path is put in front
  // for renderFile, whose errors then name the whole asset path. A single failing file fails the
  // archive.
  TARQO_ASSIGN_OR_RETURN(
      std::string bytes, ArchiveFolder(node, [&](const fs::Path& rel, const fs::FilePtr& f) -> Result<ArchiveMember> {
        TARQO_ASSIGN_OR_RETURN(AssetResult r, renderFile(ctx, fs::NewPath(path.String() + "/" + rel.String()), f, params));
        // The directory is kept but the name comes from renderFile, so "tools/agent.bin" is
        // archived as "tools/agent".
        fs::Path entry = rel.Directory().Append(r.FileName);
        // Raw files come back as blobs and rendered ones as JSON strings, so the bytes are taken
        // from whichever form is held.
        std::string data = r.Content.IsBlob() ? std::string(r.Content.AsBlob().Value())
                                              : std::string(r.Content.AsJson().Text());
        return ArchiveMember{entry.String(), std::move(data)};
      }));
  // Asking for "certs/prod" gives the file name "prod.tar.gz".
  std::string last = path.empty() ? std::string() : std::string(path[path.size() - 1]);
  return AssetResult{json::NewBlob(std::move(bytes)), "application/gzip", last + ".tar.gz"};
}

Result<AssetResult> SystemType::renderFile(const Context& ctx, const fs::Path& path, const fs::FilePtr& file,
                                           const templates::TemplateParameters& params) const {
  std::string fileName = path.empty() ? std::string() : std::string(path[path.size() - 1]);
  size_t dot = fileName.rfind('.');
  // The extension starts at the last dot and includes it: "a.tar.gz" is looked up as ".gz".
  std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(fileName).substr(dot);
  const FileKind& kind = KindOf(ext);
  // ext is a view into fileName, so the lookup above has to come before this cut. "agent.bin" is
  // handed out as "agent".
  if (ext == ".bin") fileName.resize(fileName.size() - 4);
  if (kind.rendered) {
    TARQO_ASSIGN_OR_RETURN(std::optional<std::string> text, fs::StringContents(ctx, file));
    if (!text) return http::InvalidParamErrorf("invalid asset %s", path.String());
    TARQO_ASSIGN_OR_RETURN(std::string out, RenderTemplate(ctx, *text, params));
    return AssetResult{json::String(std::move(out)), std::string(kind.contentType), std::move(fileName)};
  }
  TARQO_ASSIGN_OR_RETURN(std::optional<fs::Bytes> bytes, fs::BytesContents(ctx, file));
  if (!bytes) return http::InvalidParamErrorf("invalid asset %s", path.String());
  return AssetResult{json::NewBlob(std::string(bytes->begin(), bytes->end())), std::string(kind.contentType),
                     std::move(fileName)};
}

}  // namespace tarqo::templates
