// The pass-through key service: chosen when no real key is configured, it
// stores data unencrypted behind a small header that marks it as belonging
// to the all-zero key. It needs no cloud at all.
#pragma once

#include "awssdk/kms.h"

namespace tarqo::aws::kms {

// The all-zero key id (36 characters) and key ARN: both stand for no real key.
inline constexpr const char* kZeroKeyID = "00000000-0000-0000-0000-000000000000";
inline constexpr const char* kZeroKeyARN =
    "arn:aws:kms:us-east-1:000000000000:key/00000000-0000-0000-0000-000000000000";

// Blobs are 0xFF, 36, the all-zero key id, then the plaintext unchanged.
// Stateless and safe for concurrent use. The first one made in a process
// logs a warning that data is stored unencrypted.
class DummyKMS final : public awssdk::kms::KMSAPI {
 public:
  DummyKMS();
  Result<awssdk::kms::DescribeKeyOutput> DescribeKey(const awssdk::kms::DescribeKeyInput& in) override;
  Result<awssdk::kms::DescribeKeyOutput> DescribeKeyWithContext(const Context& ctx,
                                                                const awssdk::kms::DescribeKeyInput& in) override;
  Result<awssdk::kms::EncryptOutput> Encrypt(const awssdk::kms::EncryptInput& in) override;
  Result<awssdk::kms::EncryptOutput> EncryptWithContext(const Context& ctx,
                                                        const awssdk::kms::EncryptInput& in) override;
  Result<awssdk::kms::DecryptOutput> Decrypt(const awssdk::kms::DecryptInput& in) override;
  Result<awssdk::kms::DecryptOutput> DecryptWithContext(const Context& ctx,
                                                        const awssdk::kms::DecryptInput& in) override;
  // Not offered by the pass-through service: "UnsupportedOperationException".
  Result<awssdk::kms::GenerateDataKeyOutput> GenerateDataKey(const awssdk::kms::GenerateDataKeyInput& in) override;
  Result<awssdk::kms::GenerateDataKeyOutput> GenerateDataKeyWithContext(
      const Context& ctx, const awssdk::kms::GenerateDataKeyInput& in) override;
};

}  // namespace tarqo::aws::kms
