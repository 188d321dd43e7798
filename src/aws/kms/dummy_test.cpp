/*
 * Checks the blob layout, the order in which Decrypt tests a blob, and which keys are recognised.
 * Expected blobs are built by Header instead of by Encrypt, so a layout change is caught even when
 * Encrypt and Decrypt still agree with each other.
 */
#include "aws/kms/dummy.h"

#include <gtest/gtest.h>

#include "awssdk/awserr.h"

namespace tarqo::aws::kms {
namespace {

namespace sdk = awssdk::kms;

// 0x24 is 36, the length of the id that follows.
std::string Header() { return std::string("\xff\x24", 2) + kZeroKeyID; }

TEST(DummyKMS, EncryptKeepsThePlaintextBehindTheHeader) {
  DummyKMS k;
  // Both all-zero forms name the pass-through key; the blob always carries the id.
  for (const char* key : {kZeroKeyARN, kZeroKeyID}) {
    auto out = k.EncryptWithContext(Background(), {key, "hello", {}, {}, ""});
    ASSERT_TRUE(out.ok()) << out.error().Message();
    // 2 bytes of version and length, 36 of id and 5 of text make 43.
    EXPECT_EQ(out->CiphertextBlob.size(), 43u);
    EXPECT_EQ(out->CiphertextBlob, Header() + "hello");
    auto back = k.Decrypt({out->CiphertextBlob, {}, {}, "", ""});
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->Plaintext, "hello");
    EXPECT_EQ(back->KeyId, "");
  }
  EXPECT_EQ(k.Encrypt({kZeroKeyID, "", {}, {}, ""})->CiphertextBlob, Header());
  EXPECT_EQ(k.Encrypt({"alias/app", "x", {}, {}, ""}).error().Message(), "NotFoundException: key not found");
}

TEST(DummyKMS, DecryptChecksInOrder) {
  DummyKMS k;
  // The id has the right length, so this blob passes the size, version and length checks and fails
  // only on the key comparison.
  std::string other = std::string("\xff\x24", 2) + "11111111-0000-0000-0000-000000000000";
  struct Case {
    std::string blob;
    std::string error;  // empty: decrypts
  } cases[] = {
      {Header().substr(0, 37), "InvalidCiphertextException: too short message"},
      {"", "InvalidCiphertextException: too short message"},
      {"\x01" + Header().substr(1), "InvalidCiphertextException: incorrect version (msg encrypted with AWS?)"},
      {std::string("\xff\x25", 2) + Header().substr(2), "InvalidCiphertextException: invalid key length"},
      {other, "NotFoundException: unknown key"},
      {Header(), ""},
  };
  // The failing blobs reach successively later checks: 37 bytes is one short of the 38-byte
  // header, 0x01 is a wrong version, 0x25 claims an id of 37 characters. The bare header is the
  // shortest blob that decrypts.
  for (const auto& c : cases) {
    auto r = k.DecryptWithContext(Background(), {c.blob, {}, {}, "", ""});
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->Plaintext, "");
    } else {
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(DummyKMS, DescribeKnowsOnlyTheZeroKey) {
  DummyKMS k;
  for (const char* key : {kZeroKeyARN, kZeroKeyID}) {
    auto d = k.DescribeKey({key, {}});
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(d->KeyMetadata);
    EXPECT_EQ(d->KeyMetadata->Arn, kZeroKeyARN);
    EXPECT_EQ(d->KeyMetadata->KeyId, "");
  }
  for (const char* key : {"", "alias/app", "1234abcd-12ab-34cd-56ef-1234567890ab"}) {
    auto d = k.DescribeKeyWithContext(Background(), {key, {}});
    ASSERT_FALSE(d.ok());
    // Code and message are compared as separate fields here; the other tests use Message(), which
    // joins them with a colon.
    EXPECT_EQ(awssdk::AsError(d.error())->code, "NotFoundException");
    EXPECT_EQ(awssdk::AsError(d.error())->message, "key not found");
  }
}

}  // namespace
}  // namespace tarqo::aws::kms
