// The key service: its request and answer records with their parameter
// checks, the operations the back end uses, and a client that speaks the
// service's JSON protocol.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "awssdk/client.h"

namespace awssdk::kms {

using EncryptionContext = std::map<std::string, std::string>;

struct DescribeKeyInput {
  std::string KeyId;
  std::vector<std::string> GrantTokens;
  Error Validate() const;
};

struct KeyMetadata {
  std::string Arn;
  std::string KeyId;
  std::string Description;
  bool Enabled = false;
  std::string KeyState;
  std::string KeyUsage;
};

struct DescribeKeyOutput {
  std::optional<kms::KeyMetadata> KeyMetadata;
};

struct EncryptInput {
  std::string KeyId;
  std::string Plaintext;  // bytes
  kms::EncryptionContext EncryptionContext;
  std::vector<std::string> GrantTokens;
  std::string EncryptionAlgorithm;
  Error Validate() const;
};

struct EncryptOutput {
  std::string CiphertextBlob;  // bytes
  std::string KeyId;
  std::string EncryptionAlgorithm;
};

struct DecryptInput {
  std::string CiphertextBlob;  // bytes
  kms::EncryptionContext EncryptionContext;
  std::vector<std::string> GrantTokens;
  std::string KeyId;
  std::string EncryptionAlgorithm;
  Error Validate() const;
};

struct DecryptOutput {
  std::string Plaintext;  // bytes
  std::string KeyId;
  std::string EncryptionAlgorithm;
};

struct GenerateDataKeyInput {
  std::string KeyId;
  std::string KeySpec;          // "AES_256", "AES_128"
  int64_t NumberOfBytes = 0;    // 0: unset
  kms::EncryptionContext EncryptionContext;
  std::vector<std::string> GrantTokens;
  Error Validate() const;
};

struct GenerateDataKeyOutput {
  std::string CiphertextBlob;  // bytes
  std::string Plaintext;       // bytes
  std::string KeyId;
};

// The key service operations the back end calls; the WithContext forms
// stop with the context.
class KMSAPI {
 public:
  virtual ~KMSAPI() = default;
  virtual Result<DescribeKeyOutput> DescribeKey(const DescribeKeyInput& in) = 0;
  virtual Result<DescribeKeyOutput> DescribeKeyWithContext(const Context& ctx, const DescribeKeyInput& in) = 0;
  virtual Result<EncryptOutput> Encrypt(const EncryptInput& in) = 0;
  virtual Result<EncryptOutput> EncryptWithContext(const Context& ctx, const EncryptInput& in) = 0;
  virtual Result<DecryptOutput> Decrypt(const DecryptInput& in) = 0;
  virtual Result<DecryptOutput> DecryptWithContext(const Context& ctx, const DecryptInput& in) = 0;
  virtual Result<GenerateDataKeyOutput> GenerateDataKey(const GenerateDataKeyInput& in) = 0;
  virtual Result<GenerateDataKeyOutput> GenerateDataKeyWithContext(const Context& ctx,
                                                                   const GenerateDataKeyInput& in) = 0;
};

// The client of the service ("kms"): POST of JSON with the header
// X-Amz-Target "TrentService.<Operation>", signed.
class KMS final : public KMSAPI {
 public:
  explicit KMS(std::shared_ptr<Session> session, const std::vector<Config>& cfgs = {});
  const Session& session() const { return *session_; }

  Result<DescribeKeyOutput> DescribeKey(const DescribeKeyInput& in) override;
  Result<DescribeKeyOutput> DescribeKeyWithContext(const Context& ctx, const DescribeKeyInput& in) override;
  Result<EncryptOutput> Encrypt(const EncryptInput& in) override;
  Result<EncryptOutput> EncryptWithContext(const Context& ctx, const EncryptInput& in) override;
  Result<DecryptOutput> Decrypt(const DecryptInput& in) override;
  Result<DecryptOutput> DecryptWithContext(const Context& ctx, const DecryptInput& in) override;
  Result<GenerateDataKeyOutput> GenerateDataKey(const GenerateDataKeyInput& in) override;
  Result<GenerateDataKeyOutput> GenerateDataKeyWithContext(const Context& ctx,
                                                           const GenerateDataKeyInput& in) override;

 private:
  Result<std::string> Call(const Context& ctx, const std::string& op, const std::string& body);
  std::shared_ptr<Session> session_;
};

// An error answer of the JSON protocol: a request failure with the code of
// "__type" (after any "#") and the message.
Error DecodeJSONError(int status, std::string_view body, const std::string& requestId);

}  // namespace awssdk::kms
