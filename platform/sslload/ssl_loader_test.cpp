/*
 * Checks that libcrypto is absent until the first OpenSSL call and that digests computed through
 * the forwarders match known values.
 */
#include <link.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// Walks the objects mapped into the process and matches by substring, so "libcrypto.so" also finds
// a name with a version suffix or a directory.
bool Loaded(const char* soname) {
  struct Find {
    const char* name;
    bool found;
  } f{soname, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* f = static_cast<Find*>(data);
        if (info->dlpi_name && std::strstr(info->dlpi_name, f->name)) f->found = true;
        // Zero continues the walk; another value would end it.
        return 0;
      },
      &f);
  return f.found;
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    // High half first: the byte 0xba gives "b", then "a".
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

// The program links no OpenSSL: the first call loads it and the calls reach it.
TEST(SslLoader, LoadsOnFirstCallAndForwards) {
  // Holds only while nothing earlier in this process has called OpenSSL, so a test that does must
  // not run before this one.
  EXPECT_FALSE(Loaded("libcrypto.so"));

  unsigned char md[EVP_MAX_MD_SIZE];
  const auto* abc = reinterpret_cast<const unsigned char*>("abc");
  SHA256(abc, 3, md);
  EXPECT_EQ(Hex(md, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(Loaded("libcrypto.so"));

  unsigned int n = 0;
  HMAC(EVP_sha256(), "key", 3, reinterpret_cast<const unsigned char*>("The quick brown fox jumps over the lazy dog"),
       43, md, &n);
  // HMAC sets n to the digest length, 32 bytes for SHA-256.
  EXPECT_EQ(Hex(md, n), "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_md5(), nullptr), 1);
  // Fed in two pieces, "a" and "bc" must give the digest of "abc", which shows that the context
  // keeps its state between forwarded calls.
  ASSERT_EQ(EVP_DigestUpdate(ctx, "a", 1), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx, "bc", 2), 1);
  ASSERT_EQ(EVP_DigestFinal_ex(ctx, md, &n), 1);
  EVP_MD_CTX_free(ctx);
  EXPECT_EQ(Hex(md, n), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
