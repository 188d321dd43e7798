/*
 * Assumes roles by form-encoded POSTs and turns the XML answers into credentials. A public call
 * validates its input, builds the form and goes through Call, which resolves the client settings,
 * sends the request and hands status and body to DecodeResponse. The two public calls differ in
 * their form fields and in whether the request is signed. A failure at one step ends the call and
 * comes back as the error of the Result.
 */
#include "awssdk/sts.h"

#include "awssdk/awserr.h"
#include "awssdk/validate.h"
#include "utils/parser/xml.h"

namespace awssdk::sts {

namespace {

// The text at a JSON pointer of the decoded XML, or "" when absent or not a text.
std::string At(const tarqo::json::Json& doc, const std::string& pointer) {
  auto v = doc.Extract(pointer);
  if (!v.ok() || !v->IsString()) return "";
  return std::string(v->Text());
}

}  // namespace

// Collects the problems instead of stopping at the first. An empty required text is reported as
// missing and its length check is skipped, so it yields one line, not two. A DurationSeconds of 0
// means unset and passes; 600 adds "minimum field value of 900, AssumeRoleInput.DurationSeconds."
Error AssumeRoleInput::Validate() const {
  ErrInvalidParams e("AssumeRoleInput");
  if (DurationSeconds != 0) e.MinValue("DurationSeconds", DurationSeconds, 900);
  if (!ExternalId.empty()) e.MinLen("ExternalId", ExternalId.size(), 2);
  e.Required("RoleArn", !RoleArn.empty());
  if (!RoleArn.empty()) e.MinLen("RoleArn", RoleArn.size(), 20);
  e.Required("RoleSessionName", !RoleSessionName.empty());
  if (!RoleSessionName.empty()) e.MinLen("RoleSessionName", RoleSessionName.size(), 2);
  return e.Err();
}

Error AssumeRoleWithWebIdentityInput::Validate() const {
  ErrInvalidParams e("AssumeRoleWithWebIdentityInput");
  if (DurationSeconds != 0) e.MinValue("DurationSeconds", DurationSeconds, 900);
  e.Required("RoleArn", !RoleArn.empty());
  if (!RoleArn.empty()) e.MinLen("RoleArn", RoleArn.size(), 20);
  e.Required("RoleSessionName", !RoleSessionName.empty());
  if (!RoleSessionName.empty()) e.MinLen("RoleSessionName", RoleSessionName.size(), 2);
  e.Required("WebIdentityToken", !WebIdentityToken.empty());
  if (!WebIdentityToken.empty()) e.MinLen("WebIdentityToken", WebIdentityToken.size(), 4);
  return e.Err();
}

// The body is decoded before the status is looked at, since both branches read it. A status
// outside 200-299 stays a request failure even when the body is not XML, so the caller still gets
// the status.
tarqo::Result<AssumeRoleOutput> DecodeResponse(std::string_view action, int status, std::string_view body) {
  auto doc = tarqo::parser::xml::ToMap(body);
  if (status < 200 || status > 299) {
    std::string code, message, requestId;
    if (doc.ok()) {
      code = At(*doc, "/ErrorResponse/Error/Code");
      message = At(*doc, "/ErrorResponse/Error/Message");
      requestId = At(*doc, "/ErrorResponse/RequestId");
    }
    // With no code there is no service error to pass on; the decode error is attached as the cause
    // if decoding was what failed.
    if (code.empty())
      return NewRequestFailure("SerializationError", "failed to decode query XML error response", status, requestId,
                               doc.ok() ? Error() : doc.error());
    return NewRequestFailure(code, message, status, requestId);
  }
  if (!doc.ok()) return NewError("SerializationError", "failed decoding Query response", doc.error());
  // For "AssumeRole" this gives "/AssumeRoleResponse/AssumeRoleResult", so action must be the same
  // text the form carried as Action.
  std::string root = "/" + std::string(action) + "Response/" + std::string(action) + "Result";
  AssumeRoleOutput out;
  out.Creds.AccessKeyId = At(*doc, root + "/Credentials/AccessKeyId");
  out.Creds.SecretAccessKey = At(*doc, root + "/Credentials/SecretAccessKey");
  out.Creds.SessionToken = At(*doc, root + "/Credentials/SessionToken");
  out.AssumedRoleArn = At(*doc, root + "/AssumedRoleUser/Arn");
  // At turns an absent node into "", so the two keys are checked here. A missing session token or
  // ARN is let through as empty text.
  if (out.Creds.AccessKeyId.empty() || out.Creds.SecretAccessKey.empty())
    return NewError("SerializationError", "failed decoding Query response",
                    Error::New("the answer carries no credentials"));
  std::string exp = At(*doc, root + "/Credentials/Expiration");
  // The expiry is mandatory: a text that does not parse fails the whole answer, even with both
  // keys present.
  auto t = Time::Parse(Time::RFC3339, exp);
  if (!t.ok()) return NewError("SerializationError", "failed decoding Query response", t.error());
  out.Creds.Expiration = *t;
  return out;
}

STS::STS(std::shared_ptr<Session> session, const std::vector<Config>& cfgs) : session_(session->Copy(cfgs)) {}

tarqo::Result<AssumeRoleOutput> STS::Call(const Context& ctx, const std::string& action, const std::string& form,
                                          bool anonymous) const {
  // Resolved anew on every call from the client's own session copy, not once in the constructor.
  auto info = ResolveClient(*session_, "sts");
  if (!info.ok()) return info.error();
  auto r = Send(ctx, *session_, *info, "POST",
                {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"}}, form, anonymous);
  if (!r.ok()) return r.error();
  return DecodeResponse(action, r->status, r->body);
}

tarqo::Result<AssumeRoleOutput> STS::AssumeRoleWithContext(const Context& ctx, const AssumeRoleInput& in) const {
  if (Error e = in.Validate()) return e;
  nethttp::Values form;
  form.Set("Action", "AssumeRole");
  form.Set("Version", "2011-06-15");
  form.Set("RoleArn", in.RoleArn);
  form.Set("RoleSessionName", in.RoleSessionName);
  if (!in.ExternalId.empty()) form.Set("ExternalId", in.ExternalId);
  // Left out when 0, so that the service applies its default.
  if (in.DurationSeconds) form.Set("DurationSeconds", std::to_string(in.DurationSeconds));
  return Call(ctx, "AssumeRole", form.Encode(), false);
}

tarqo::Result<AssumeRoleOutput> STS::AssumeRoleWithWebIdentityWithContext(
    const Context& ctx, const AssumeRoleWithWebIdentityInput& in) const {
  if (Error e = in.Validate()) return e;
  nethttp::Values form;
  form.Set("Action", "AssumeRoleWithWebIdentity");
  form.Set("Version", "2011-06-15");
  form.Set("RoleArn", in.RoleArn);
  form.Set("RoleSessionName", in.RoleSessionName);
  form.Set("WebIdentityToken", in.WebIdentityToken);
  if (in.DurationSeconds) form.Set("DurationSeconds", std::to_string(in.DurationSeconds));
  return Call(ctx, "AssumeRoleWithWebIdentity", form.Encode(), true);
}

}  // namespace awssdk::sts
