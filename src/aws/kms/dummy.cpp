/*
 * Implements the key service interface without any cryptography: Encrypt puts a fixed header
 * before the plaintext, and Decrypt checks that header and strips it. Encrypt and DescribeKey
 * accept the key by id or ARN, while Decrypt goes by the id inside the blob and does not look at
 * the key in the request. The WithContext variants ignore the context and forward to the plain
 * methods.
 */
#include "aws/kms/dummy.h"

#include <mutex>

#include "awssdk/awserr.h"
#include "log/log.h"

namespace tarqo::aws::kms {

namespace sdk = awssdk::kms;

namespace {

constexpr unsigned char kVersion = 0xFF;
constexpr size_t kIDLen = 36;
// 2 + 36 = 38 bytes: version, id length, id. kIDLen must equal the length of kZeroKeyID, or
// Decrypt would cut the blob in the wrong place.
constexpr size_t kHeader = 2 + kIDLen;

bool ZeroKey(const std::string& id) { return id == kZeroKeyID || id == kZeroKeyARN; }

Error NotFound(const char* message) { return awssdk::NewError("NotFoundException", message); }
Error Invalid(const char* message) { return awssdk::NewError("InvalidCiphertextException", message); }

}  // namespace

DummyKMS::DummyKMS() {
  // Shared by all instances, so the warning appears once however many are made, even from several
  // threads.
  static std::once_flag warned;
  std::call_once(warned, [] {
    log::Warning(Background()).Msg("no key service key is configured: data is stored unencrypted");
  });
}

Result<sdk::DescribeKeyOutput> DummyKMS::DescribeKey(const sdk::DescribeKeyInput& in) {
  if (!ZeroKey(in.KeyId)) return NotFound("key not found");
  sdk::DescribeKeyOutput out;
  out.KeyMetadata = sdk::KeyMetadata{};
  out.KeyMetadata->Arn = kZeroKeyARN;
  return out;
}

Result<sdk::DescribeKeyOutput> DummyKMS::DescribeKeyWithContext(const Context&, const sdk::DescribeKeyInput& in) {
  return DescribeKey(in);
}

Result<sdk::EncryptOutput> DummyKMS::Encrypt(const sdk::EncryptInput& in) {
  if (!ZeroKey(in.KeyId)) return NotFound("key not found");
  sdk::EncryptOutput out;
  out.CiphertextBlob.reserve(kHeader + in.Plaintext.size());
  out.CiphertextBlob += static_cast<char>(kVersion);
  out.CiphertextBlob += static_cast<char>(kIDLen);
  out.CiphertextBlob += kZeroKeyID;
  out.CiphertextBlob += in.Plaintext;
  return out;
}

Result<sdk::EncryptOutput> DummyKMS::EncryptWithContext(const Context&, const sdk::EncryptInput& in) {
  return Encrypt(in);
}

Result<sdk::DecryptOutput> DummyKMS::Decrypt(const sdk::DecryptInput& in) {
  const std::string& b = in.CiphertextBlob;
  // Must come first, as the reads below rely on a full header being there. A blob of exactly 38
  // bytes passes and decrypts to an empty plaintext.
  if (b.size() < kHeader) return Invalid("too short message");
  // Where char is signed, 0xFF reads back as -1 and would not equal kVersion without the cast.
  if (static_cast<unsigned char>(b[0]) != kVersion) return Invalid("incorrect version (msg encrypted with AWS?)");
  if (static_cast<unsigned char>(b[1]) != kIDLen) return Invalid("invalid key length");
  if (b.compare(2, kIDLen, kZeroKeyID) != 0) return NotFound("unknown key");
  sdk::DecryptOutput out;
  out.Plaintext = b.substr(kHeader);
  return out;
}

Result<sdk::DecryptOutput> DummyKMS::DecryptWithContext(const Context&, const sdk::DecryptInput& in) {
  return Decrypt(in);
}

Result<sdk::GenerateDataKeyOutput> DummyKMS::GenerateDataKey(const sdk::GenerateDataKeyInput&) {
  return awssdk::NewError("UnsupportedOperationException",
                          "GenerateDataKey is not offered by the pass-through key service");
}

Result<sdk::GenerateDataKeyOutput> DummyKMS::GenerateDataKeyWithContext(const Context&,
                                                                        const sdk::GenerateDataKeyInput& in) {
  return GenerateDataKey(in);
}

}  // namespace tarqo::aws::kms
