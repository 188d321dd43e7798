// The agent and discovery settings of a type rendered for one system.
#include "http/errors.h"
#include "services/systems/configurator/templates/system_type.h"
#include "services/systems/configurator/templates/template_parameters.h"
#include "services/systems/system-types/utils/utils.h"

namespace tarqo::templates {

namespace stutils = systemtypes::utils;

namespace {

// A field written as null counts as left out, so the render methods leave its output unset instead
// of failing on its type.
bool Present(const json::Json& v) { return !v.IsAbsent() && !v.IsNull(); }

}  // namespace

Result<SystemType::RenderedOpa> SystemType::RenderOpaConfig(const Context& ctx0,
                                                           const templates::TemplateParameters& params) const {
  // The budget is attached once, ahead of the first render, and the same ctx goes to each field
  // below, so a new field must use ctx and not ctx0.
  const Context ctx = WithTemplateBudget(ctx0);
  RenderedOpa out;
  if (!Manifest.Settings || !Manifest.Settings->OpaConfig) return out;
  const v1::OpaConfig& opa = *Manifest.Settings->OpaConfig;
  if (Present(opa.Labels)) {
    if (opa.Labels.IsString()) {
      TARQO_ASSIGN_OR_RETURN(std::string text, RenderTemplate(ctx, opa.Labels.Text(), params));
      // Rendering comes before the split into labels: "env={{ .Params.env }}" with env set to prod
      // becomes "env=prod", and only then the single label env with the value prod.
      TARQO_ASSIGN_OR_RETURN(out.Labels, stutils::LabelsParameter(json::String(text)));
    } else if (opa.Labels.IsObject()) {
      std::map<std::string, std::string> labels;
      Error err;
      // The callback can only say whether to go on, so the first failure is kept in err and false
      // ends the walk. Values are rendered, while names are taken as written.
      opa.Labels.AsObject().ForEach([&](std::string_view name, const json::File& member) {
        auto v = renderValue(ctx, member.AsJson(), params);
        if (v.ok()) {
          auto s = stutils::StringParameter(*v);
          if (s.ok()) {
            labels[std::string(name)] = std::move(*s);
            return true;
          }
          err = s.error();
        } else {
          err = v.error();
        }
        return false;
      });
      // This check comes before the move, so a map filled only up to the failing member never
      // reaches the result.
      if (err) return err;
      out.Labels = std::move(labels);
    } else {
      return http::InvalidParamError("invalid settings.opa.labels type");
    }
  }
  // An unset field leaves its output unset, but an empty string counts as set and is rendered.
  auto text = [&](const std::optional<std::string>& in, std::optional<std::string>* dst) -> Error {
    if (!in) return {};
    TARQO_ASSIGN_OR_RETURN(std::string s, renderString(ctx, json::String(*in), params));
    *dst = std::move(s);
    return {};
  };
  TARQO_RETURN_IF_ERROR(text(opa.VexaUrl, &out.VexaUrl));
  TARQO_RETURN_IF_ERROR(text(opa.VexaTokenPath, &out.VexaTokenPath));
  TARQO_RETURN_IF_ERROR(text(opa.VexaTokenName, &out.VexaTokenName));
  TARQO_RETURN_IF_ERROR(text(opa.OpaTokenPath, &out.OpaTokenPath));
  TARQO_RETURN_IF_ERROR(text(opa.OpaTokenName, &out.OpaTokenName));
  return out;
}

Result<SystemType::RenderedDiscovery> SystemType::RenderDiscoveryConfig(
    const Context& ctx0, const templates::TemplateParameters& params) const {
  const Context ctx = WithTemplateBudget(ctx0);
  RenderedDiscovery out;
  // A type without discovery settings is no error: the result comes back with its fields unset.
  if (!Manifest.Settings || !Manifest.Settings->Discovery) return out;
  const v1::DiscoveryConfig& d = *Manifest.Settings->Discovery;
  if (Present(d.BundlePolling)) {
    // A range can be written as text: 10-30 gives the bounds 10 and 30.
    TARQO_ASSIGN_OR_RETURN(out.BundlePolling, renderSecondsRange(ctx, d.BundlePolling, params));
  }
  if (Present(d.ReportingFrequency)) {
    TARQO_ASSIGN_OR_RETURN(out.ReportingFrequency, renderSecondsRange(ctx, d.ReportingFrequency, params));
  }
  if (Present(d.LogStatusLocally)) {
    TARQO_ASSIGN_OR_RETURN(out.LogStatusLocally, renderBool(ctx, d.LogStatusLocally, params));
  }
  if (Present(d.LogDecisionsLocally)) {
    TARQO_ASSIGN_OR_RETURN(out.LogDecisionsLocally, renderBool(ctx, d.LogDecisionsLocally, params));
  }
  if (Present(d.PersistentBundles)) {
    TARQO_ASSIGN_OR_RETURN(out.PersistentBundles, renderBool(ctx, d.PersistentBundles, params));
  }
  if (d.PersistenceDirectory) {
    TARQO_ASSIGN_OR_RETURN(out.PersistenceDirectory, renderString(ctx, json::String(*d.PersistenceDirectory), params));
  }
  // Unlike the fields above, a null value is not skipped here. It goes through renderObject, and a
  // result that is not an object leaves out.Extra unset.
  if (!d.Extra.IsAbsent()) {
    TARQO_ASSIGN_OR_RETURN(json::Json extra, renderObject(ctx, d.Extra, params));
    if (extra.IsObject()) out.Extra = extra.AsObject();
  }
  return out;
}

}  // namespace tarqo::templates
