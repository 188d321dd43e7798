// Loading "manifest.yaml" at import, the listing header with the logo, and
// the install and uninstall instructions.
#include <algorithm>

#include "http/errors.h"
#include "json/record.h"
#include "nethttp/curl_transport.h"
#include "nethttp/url.h"
#include "security/security.h"
#include "services/systems/configurator/templates/system_type.h"
#include "services/systems/configurator/templates/template_parameters.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"
#include "yaml/yaml.h"

namespace tarqo::templates {

namespace {

// "stacks" is read by a hook of its own, which the strict reading does not
// reach: its keys are checked here.
Error CheckStacksKeys(const json::Json& doc) {
  // Anything but an object passes here without an error and is left to the decoder that runs next.
  // So "stacks: true" goes through, while "stacks: {enabled: true, other: 1}" fails with the same
  // "json: unknown field" text that the strict decoder uses.
  if (!doc.IsObject()) return {};
  json::Json stacks = doc.AsObject().Value("stacks");
  if (!stacks.IsObject()) return {};
  for (const auto& name : stacks.AsObject().Names()) {
    if (name != "enabled" && name != "match") return Errorf("json: unknown field %q", name);
  }
  return {};
}

// A name goes into the identity "name:major.minor" and from there into paths and URLs, so
// separators such as '/' and ':' are refused. Names made of dots alone, such as "..", are refused
// too, while ".x" and "a.b" pass. std::all_of is true for an empty range, so an empty name also
// counts as special; the caller tests for it first to give the clearer message.
bool SpecialName(std::string_view name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return c == '.'; })) return true;
  return name.find_first_of("/#?:<>*\\") != std::string_view::npos;
}

// Order is kept and Category is copied without rendering; Title and Action go through the template
// engine. The first failing template ends the work, so the caller gets the whole list or an error.
Result<std::vector<apis::systems::v1::DeploymentInstruction>> RenderInstructions(
    const Context& ctx, const SystemType& type, const std::vector<apis::systems::v1::DeploymentInstruction>& list,
    const TemplateParameters& params) {
  std::vector<apis::systems::v1::DeploymentInstruction> out;
  out.reserve(list.size());
  for (const auto& in : list) {
    apis::systems::v1::DeploymentInstruction r;
    r.Category = in.Category;
    for (const auto& c : in.Commands) {
      apis::systems::v1::DeploymentCommand cmd;
      TARQO_ASSIGN_OR_RETURN(cmd.Title, type.RenderTemplate(ctx, c.Title, params));
      TARQO_ASSIGN_OR_RETURN(cmd.Action, type.RenderTemplate(ctx, c.Action, params));
      r.Commands.push_back(std::move(cmd));
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<SystemType>> loadManifest(const Context& ctx, std::string_view manifest,
                                                 std::shared_ptr<fs::NamespaceReader> ns) {
  auto st = std::make_shared<SystemType>();
  // Defaults are set before decoding, so that only keys present in the manifest replace them. A
  // manifest without a version keeps "0.0.0" and gets an identity such as "n:0.0".
  st->Manifest.Version = "0.0.0";
  st->Manifest.AllowUserContent = true;
  st->Namespace = std::move(ns);

  // Parse, key check and decode share this lambda so that an error from any of them gets the one
  // "invalid manifest file" wrapping below.
  Error decodeErr = [&]() -> Error {
    auto parsed = yaml::Parse(manifest);
    // The package's file is named, as every file the tool reads is.
    if (!parsed.ok()) return Errorf("manifest.yaml: %w", parsed.error());
    const json::Json& doc = *parsed;
    if (Error err = CheckStacksKeys(doc)) return err;
    json::DecodeOptions opts;
    opts.useNumber = true;
    opts.disallowUnknownFields = true;
    // Unquoted scalars may fill text fields: "title: 12" gives "12", and the value 1.50 stays
    // "1.50" with its last zero.
    opts.scalarsAsText = true;
    return json::Unmarshal(doc, st.get(), opts);
  }();
  if (decodeErr) return http::InvalidParamErrorWithCause(Sprintf("invalid manifest file: %s", decodeErr.Message()), decodeErr);

  if (st->Manifest.Kind != "SystemTemplate") {
    return http::InvalidParamErrorf("unsupported or missing package kind %s", st->Manifest.Kind);
  }
  // Trimming comes before the checks, so a name of blanks only is reported as missing, and the
  // trimmed name is the one stored.
  st->Manifest.Name = std::string(utf8::TrimSpace(st->Manifest.Name));
  if (st->Manifest.Name.empty()) return http::InvalidParamError("package name is missing");
  if (SpecialName(st->Manifest.Name)) {
    return http::InvalidParamErrorf("package name %s contains special characters", st->Manifest.Name);
  }
  auto api = semver::Parse(st->Manifest.APIVersion);
  if (!api.ok()) return http::InvalidParamErrorf("invalid or missing apiVersion: %s", api.error().Message());
  const bool supported = std::any_of(SupportedAPIVersions().begin(), SupportedAPIVersions().end(),
                                     [&](const semver::Version& v) {
                                       // A version is accepted up to a supported one of the same
                                       // major. With 1.0.0 supported, 1.0.0-beta.1 passes because
                                       // a prerelease sorts lower, 1.0.1 is too new, and 0.9.0
                                       // fails on the major.
                                       return v.Major == api->Major && semver::Compare(*api, v) <= 0;
                                     });
  if (!supported) return http::InvalidParamErrorf("not supported API version %s", st->Manifest.APIVersion);
  auto version = semver::Parse(st->Manifest.Version);
  if (!version.ok()) return http::InvalidParamErrorf("invalid or missing package version: %s", version.error().Message());
  // The parsed versions are stored before prerendering, since the identity is built from Version.
  st->APIVersion = *api;
  st->Version = *version;

  // Validation runs last and so sees the rendered namespaces and the completed title.
  if (Error err = st->prerender(ctx)) return err;
  if (Error err = st->validate()) return err;
  return st;
}

Error SystemType::prerender(const Context& ctx0) {
  // One budget context covers all renderings of this call; a new one for each template would no
  // longer bound them together.
  const Context ctx = WithTemplateBudget(ctx0);
  if (Manifest.Title.empty()) Manifest.Title = Manifest.Name;
  const templates::TemplateParameters params = TemplateParameters(ctx, nullptr);
  for (auto& [name, refs] : Manifest.Libraries) {
    // The references are rewritten in place. After an error the earlier ones stay rendered, and
    // loadManifest then drops the whole object.
    for (auto& ref : refs) {
      auto rendered = RenderTemplate(ctx, ref.Namespace, params);
      if (!rendered.ok()) {
        return http::InvalidParamErrorWithCause(Sprintf("cannot render library namespace: %s", rendered.error().Message()),
                                                rendered.error());
      }
      ref.Namespace = std::move(*rendered);
    }
  }
  if (Manifest.Stacks.Match) {
    auto rendered = RenderTemplate(ctx, *Manifest.Stacks.Match, params);
    if (!rendered.ok()) {
      return http::InvalidParamErrorWithCause(Sprintf("cannot render stack match: %s", rendered.error().Message()),
                                              rendered.error());
    }
    Manifest.Stacks.Match = std::move(*rendered);
  }
  return {};
}

Result<v1::SystemTypeInfo> SystemType::Header(const Context& ctx, const std::shared_ptr<http::URLFactory>& urls) const {
  // The tenant is resolved even when no URL is built, so a context without one fails in both
  // cases.
  TARQO_ASSIGN_OR_RETURN(std::string tenant, security::tenantImpl(ctx, ""));
  TARQO_ASSIGN_OR_RETURN(std::string logo, Logo(ctx));
  v1::SystemTypeInfo info;
  info.SystemType = Manifest;
  info.TypeName = TypeName();
  info.Logo = std::move(logo);
  for (const auto& [from, mi] : MigrationsFrom) info.MigrationsFrom.push_back(v1::MigrationInfo{from, mi.Guidelines});
  // Without a factory, Package stays empty and the rest of the header is still filled.
  if (urls) {
    TARQO_ASSIGN_OR_RETURN(info.Package, urls->URL(tenant, "/v1/system-types/%s?package", nethttp::PathEscape(TypeName())));
  }
  return info;
}

Result<std::string> SystemType::Logo(const Context& ctx) const {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".png", "image/png"}, {".svg", "image/svg+xml"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".webp", "image/webp"}};
  TARQO_ASSIGN_OR_RETURN(fs::FileTreePtr tree, fileTree(ctx));
  // A package without files has no logo, which is an empty string and not an error. A logo that
  // exists but cannot be read is an error.
  if (!tree || !tree->ChildTrees()) return std::string();
  for (const auto& [name, child] : *tree->ChildTrees()) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [ext, mime] : kTypes) {
      // 4 is the length of "logo", so the size test demands an exact name: "logo.png" has 4 + 4
      // characters and matches, "logo-big.png" does not. The name was lowered first, so "logo.SVG"
      // matches as well.
      if (lower.size() != 4 + ext.size() || !lower.starts_with("logo") || !lower.ends_with(ext)) continue;
      // A folder may carry a matching name; it has no file of its own and the search goes on.
      if (!child->OwnFile()) continue;
      auto bytes = fs::BytesContents(ctx, child->OwnFile());
      if (!bytes.ok()) return bytes.error();
      std::string raw;
      if (const auto& b = *bytes) raw.assign(b->begin(), b->end());
      return Sprintf("data:%s;base64,%s", mime, nethttp::Base64Encode(raw));
    }
  }
  return std::string();
}

Result<std::vector<apis::systems::v1::DeploymentInstruction>> SystemType::RenderInstall(
    const Context& ctx, const templates::TemplateParameters& params) const {
  // A manifest without install instructions gives an empty list. Each call starts a budget of its
  // own.
  return RenderInstructions(WithTemplateBudget(ctx), *this, Install.value_or(std::vector<apis::systems::v1::DeploymentInstruction>()), params);
}

Result<std::vector<apis::systems::v1::DeploymentInstruction>> SystemType::RenderUninstall(
    const Context& ctx, const templates::TemplateParameters& params) const {
  // Same path as RenderInstall, with the uninstall list.
  return RenderInstructions(WithTemplateBudget(ctx), *this, Uninstall.value_or(std::vector<apis::systems::v1::DeploymentInstruction>()), params);
}

}  // namespace tarqo::templates
