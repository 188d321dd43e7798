/*
 * Carries out key service operations as JSON requests over POST. Each public operation goes
 * through Do, which validates the input, encodes it, hands the text to KMS::Call and decodes the
 * answer into the output record. The field tables below drive both directions of that conversion,
 * with Blob translating binary fields. Answers outside 200 to 299 become errors through
 * DecodeJSONError, so callers get either a filled record or an error.
 */
#include "awssdk/kms.h"

#include "awssdk/awserr.h"
#include "awssdk/validate.h"
#include "json/record.h"
#include "nethttp/curl_transport.h"

namespace awssdk::kms {

namespace json = tarqo::json;

namespace {

// Bytes travel as base64 texts.
struct Blob {
  // Tells OmitEmpty what counts as empty, judged on the raw bytes before encoding.
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static Result<json::Json> ToJson(const std::string& v) { return json::String(nethttp::Base64Encode(v)); }
  // A value that is not a string, or not valid base64, makes the decoding fail; out is assigned
  // only after the decoder succeeds.
  static Error FromJson(const json::Json& in, std::string& out) {
    if (!in.IsString()) return Error::New("json: a blob must be a base64 text");
    auto d = nethttp::Base64Decode(in.Text());
    if (!d.ok()) return d.error();
    out = std::move(*d);
    return {};
  }
};

struct ErrorAnswer {
  std::string Type;
  std::string Message;
  std::string MessageUpper;
};
// The message may arrive under either spelling, so both are read into separate fields and
// DecodeJSONError picks the one that is filled.
TARQO_JSON_FIELDS(ErrorAnswer, {"__type", &T::Type}, {"message", &T::Message}, {"Message", &T::MessageUpper});

}  // namespace

// The strings are the names on the wire and must match the service exactly. OmitEmpty keeps unset
// members out of the request instead of sending them as empty values.
TARQO_JSON_FIELDS(DescribeKeyInput, {"KeyId", &T::KeyId, json::OmitEmpty},
                  {"GrantTokens", &T::GrantTokens, json::OmitEmpty});
TARQO_JSON_FIELDS(KeyMetadata, {"Arn", &T::Arn, json::OmitEmpty}, {"KeyId", &T::KeyId, json::OmitEmpty},
                  {"Description", &T::Description, json::OmitEmpty}, {"Enabled", &T::Enabled, json::OmitEmpty},
                  {"KeyState", &T::KeyState, json::OmitEmpty}, {"KeyUsage", &T::KeyUsage, json::OmitEmpty});
TARQO_JSON_FIELDS(DescribeKeyOutput, {"KeyMetadata", &T::KeyMetadata, json::OmitEmpty});
// Plaintext holds raw bytes, which JSON text cannot carry, so it names Blob as its codec; the
// other members use the default conversion.
TARQO_JSON_FIELDS(EncryptInput, {"KeyId", &T::KeyId, json::OmitEmpty},
                  {"Plaintext", &T::Plaintext, json::OmitEmpty, Blob{}},
                  {"EncryptionContext", &T::EncryptionContext, json::OmitEmpty},
                  {"GrantTokens", &T::GrantTokens, json::OmitEmpty},
                  {"EncryptionAlgorithm", &T::EncryptionAlgorithm, json::OmitEmpty});
TARQO_JSON_FIELDS(EncryptOutput, {"CiphertextBlob", &T::CiphertextBlob, json::OmitEmpty, Blob{}},
                  {"KeyId", &T::KeyId, json::OmitEmpty},
                  {"EncryptionAlgorithm", &T::EncryptionAlgorithm, json::OmitEmpty});
TARQO_JSON_FIELDS(DecryptInput, {"CiphertextBlob", &T::CiphertextBlob, json::OmitEmpty, Blob{}},
                  {"EncryptionContext", &T::EncryptionContext, json::OmitEmpty},
                  {"GrantTokens", &T::GrantTokens, json::OmitEmpty}, {"KeyId", &T::KeyId, json::OmitEmpty},
                  {"EncryptionAlgorithm", &T::EncryptionAlgorithm, json::OmitEmpty});
TARQO_JSON_FIELDS(DecryptOutput, {"Plaintext", &T::Plaintext, json::OmitEmpty, Blob{}},
                  {"KeyId", &T::KeyId, json::OmitEmpty},
                  {"EncryptionAlgorithm", &T::EncryptionAlgorithm, json::OmitEmpty});
TARQO_JSON_FIELDS(GenerateDataKeyInput, {"KeyId", &T::KeyId, json::OmitEmpty},
                  {"KeySpec", &T::KeySpec, json::OmitEmpty}, {"NumberOfBytes", &T::NumberOfBytes, json::OmitEmpty},
                  {"EncryptionContext", &T::EncryptionContext, json::OmitEmpty},
                  {"GrantTokens", &T::GrantTokens, json::OmitEmpty});
TARQO_JSON_FIELDS(GenerateDataKeyOutput, {"CiphertextBlob", &T::CiphertextBlob, json::OmitEmpty, Blob{}},
                  {"Plaintext", &T::Plaintext, json::OmitEmpty, Blob{}}, {"KeyId", &T::KeyId, json::OmitEmpty});

Error DescribeKeyInput::Validate() const {
  ErrInvalidParams e("DescribeKeyInput");
  e.Required("KeyId", !KeyId.empty());
  return e.Err();
}

// An empty plaintext is refused here, before anything is sent. Both checks run, so one error can
// report both fields.
Error EncryptInput::Validate() const {
  ErrInvalidParams e("EncryptInput");
  e.Required("KeyId", !KeyId.empty());
  e.Required("Plaintext", !Plaintext.empty());
  return e.Err();
}

Error DecryptInput::Validate() const {
  ErrInvalidParams e("DecryptInput");
  e.Required("CiphertextBlob", !CiphertextBlob.empty());
  return e.Err();
}

Error GenerateDataKeyInput::Validate() const {
  ErrInvalidParams e("GenerateDataKeyInput");
  e.Required("KeyId", !KeyId.empty());
  // 0 stands for unset and is left out of the request as well, so this check can only fail for
  // negative values: -1 is reported as below the minimum of 1.
  if (NumberOfBytes != 0) e.MinValue("NumberOfBytes", NumberOfBytes, 1);
  return e.Err();
}

// Builds the error from the body, but keeps status and request id even when the body cannot be
// used. A body that is not valid JSON and one without a "__type" both end as SerializationError;
// in the second case the attached cause is empty, as parsing succeeded.
Error DecodeJSONError(int status, std::string_view body, const std::string& requestId) {
  ErrorAnswer a;
  if (Error e = json::Unmarshal(body, &a); e || a.Type.empty())
    return NewRequestFailure("SerializationError", "failed to decode JSON error response", status, requestId, e);
  // Drops a namespace prefix: for "ns#NotFoundException" the '#' is at 2, so the text from 3 on,
  // "NotFoundException", is the code. Without a '#' the whole text is kept.
  std::string code = a.Type.substr(a.Type.find('#') == std::string::npos ? 0 : a.Type.find('#') + 1);
  return NewRequestFailure(code, a.Message.empty() ? a.MessageUpper : a.Message, status, requestId);
}

// The client works on its own copy of the session with cfgs applied. The session is dereferenced
// here, so it must not be null.
KMS::KMS(std::shared_ptr<Session> session, const std::vector<Config>& cfgs) : session_(session->Copy(cfgs)) {}

// Sends one operation and returns the raw answer body. The client settings are resolved on each
// call, before the request, and a failure there or in Send is passed on unchanged.
Result<std::string> KMS::Call(const Context& ctx, const std::string& op, const std::string& body) {
  auto info = ResolveClient(*session_, "kms");
  if (!info.ok()) return info.error();
  auto r = Send(ctx, *session_, *info, "POST",
                {{"content-type", "application/x-amz-json-1.1"}, {"x-amz-target", "TrentService." + op}}, body);
  if (!r.ok()) return r.error();
  // Redirect answers count as failures too, since only 200 to 299 is accepted.
  if (r->status < 200 || r->status > 299) return DecodeJSONError(r->status, r->body, r->header.Get("X-Amzn-Requestid"));
  return std::move(r->body);
}

namespace {

// Shared path of the operations. Call is private to KMS, so the members pass its address in; this
// free function could not name it itself. In must offer Validate and a field table, Out a default
// constructor and a field table.
template <class Out, class In>
Result<Out> Do(KMS& k, Result<std::string> (KMS::*call)(const Context&, const std::string&, const std::string&),
               const Context& ctx, const char* op, const In& in) {
  // Invalid input returns before encoding, so no request is made for it.
  if (Error e = in.Validate()) return e;
  auto body = json::Encode(in);
  if (!body.ok()) return NewError("SerializationError", "failed encoding JSON RPC request", body.error());
  auto answer = (k.*call)(ctx, op, *body);
  if (!answer.ok()) return answer.error();
  // Members that the answer leaves out keep the defaults they get here.
  Out out;
  if (Error e = json::Unmarshal(*answer, &out))
    return NewError("SerializationError", "failed decoding JSON RPC response", e);
  return out;
}

}  // namespace

Result<DescribeKeyOutput> KMS::DescribeKey(const DescribeKeyInput& in) {
  // The background context has no deadline and is never cancelled; callers that need to stop the
  // request use the WithContext form.
  return DescribeKeyWithContext(tarqo::Background(), in);
}
Result<DescribeKeyOutput> KMS::DescribeKeyWithContext(const Context& ctx, const DescribeKeyInput& in) {
  return Do<DescribeKeyOutput>(*this, &KMS::Call, ctx, "DescribeKey", in);
}
Result<EncryptOutput> KMS::Encrypt(const EncryptInput& in) { return EncryptWithContext(tarqo::Background(), in); }
Result<EncryptOutput> KMS::EncryptWithContext(const Context& ctx, const EncryptInput& in) {
  return Do<EncryptOutput>(*this, &KMS::Call, ctx, "Encrypt", in);
}
Result<DecryptOutput> KMS::Decrypt(const DecryptInput& in) { return DecryptWithContext(tarqo::Background(), in); }
Result<DecryptOutput> KMS::DecryptWithContext(const Context& ctx, const DecryptInput& in) {
  return Do<DecryptOutput>(*this, &KMS::Call, ctx, "Decrypt", in);
}
Result<GenerateDataKeyOutput> KMS::GenerateDataKey(const GenerateDataKeyInput& in) {
  return GenerateDataKeyWithContext(tarqo::Background(), in);
}
Result<GenerateDataKeyOutput> KMS::GenerateDataKeyWithContext(const Context& ctx, const GenerateDataKeyInput& in) {
  return Do<GenerateDataKeyOutput>(*this, &KMS::Call, ctx, "GenerateDataKey", in);
}

}  // namespace awssdk::kms
