// Signed bundles made by the reference engine's `build --signing-key`
// (HS256 with the secret "secret", RS256 and ES256 with the keys whose
// public halves are in testdata/), verified and tampered with.
#include "rego/bundle/verify.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <sstream>
#include <tuple>

namespace rego::bundle {
namespace {

// A path that cannot be opened gives an empty string and no failure, so a missing file shows up
// later as a read or key error. The relative paths used below need the tests to run in the
// directory that holds testdata.
std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// Keeps the entries in archive order under their names as stored, with the leading slash, because
// Edit matches names exactly and Pack writes them back in this order.
Entries Unpack(const std::string& bytes) {
  Entries out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  archive_read_open_memory(a, bytes.data(), bytes.size());
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data(static_cast<size_t>(archive_entry_size(e)), '\0');
    if (!data.empty()) archive_read_data(a, data.data(), data.size());
    out.emplace_back(archive_entry_pathname(e), data);
  }
  archive_read_free(a);
  return out;
}

std::string Pack(const Entries& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_ustar(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* o, const void* buf, size_t n) -> la_ssize_t {
        // Returning the full count tells libarchive that the whole block was taken.
        static_cast<std::string*>(o)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, data] : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, name.c_str());
    archive_entry_set_filetype(ae, AE_IFREG);
    archive_entry_set_perm(ae, 0600);
    // The size has to be set before the header is written, since a tar header stores it ahead of
    // the data.
    archive_entry_set_size(ae, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, ae);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(ae);
  }
  // Closing flushes the end of the tar and gzip streams through the callback, so `out` is complete
  // only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The archive with one entry replaced (empty data removes it) or added.
std::string Edit(const std::string& archive, const std::string& name, const std::string& data) {
  Entries es = Unpack(archive);
  bool found = false;
  for (auto it = es.begin(); it != es.end();) {
    if (it->first == name) {
      found = true;
      if (data.empty()) {
        // erase returns the entry after the removed one, so the increment below must be skipped or
        // that entry would be missed.
        it = es.erase(it);
        continue;
      }
      it->second = data;
    }
    ++it;
  }
  // A name that is not found is appended even when the data is empty, so a removal has to spell
  // the name as stored, leading slash included.
  if (!found) es.emplace_back(name, data);
  return Pack(es);
}

// The id is the name under which the key is looked up. The signed archives ask for "default",
// which is why the other tests leave it out.
VerificationConfig Config(const std::string& key, const std::string& alg, const std::string& id = "default") {
  VerificationConfig c;
  c.publicKeys[id] = KeyConfig{key, alg, ""};
  return c;
}

// Reduces a read to its error, where an empty Error means that the bundle was read and verified.
// The options keep only a pointer to `cfg`, which must live until Read returns.
tarqo::Error ReadWith(const std::string& archive, const VerificationConfig& cfg) {
  ReaderOptions ro;
  ro.verification = &cfg;
  auto r = Read(archive, ro);
  return r.ok() ? tarqo::Error() : r.error();
}

// The configured algorithm decides the check, not the way the archive was signed: the RS256
// archive read with an HS256 key fails as an HMAC mismatch. A bad key text and an unknown
// algorithm keep their own messages instead of the "failed to verify" prefix.
TEST(Signatures, VerifyWithEachKeyKind) {
  const std::string hs = Slurp("testdata/signed_hs256.tar.gz");
  const std::string rs = Slurp("testdata/signed_rs256.tar.gz");
  const std::string es = Slurp("testdata/signed_es256.tar.gz");
  struct Case {
    std::string archive;
    VerificationConfig cfg;
    std::string err;  // empty: verifies
  } cases[] = {
      {hs, Config("secret", "HS256"), ""},
      {rs, Config(Slurp("testdata/rsa.pub"), "RS256"), ""},
      {rs, Config(Slurp("testdata/rsa.crt"), "RS256"), ""},
      {es, Config(Slurp("testdata/ec.pub"), "ES256"), ""},
      {hs, Config("wrong", "HS256"), "failed to verify JWT signature: invalid HMAC signature"},
      {rs, Config(Slurp("testdata/rsa_other.pub"), "RS256"), "failed to verify JWT signature: crypto/rsa: verification error"},
      {rs, Config("secret", "HS256"), "failed to verify JWT signature: invalid HMAC signature"},
      {hs, Config("not a pem", "RS256"), "failed to parse PEM block containing the key"},
      {hs, Config("secret", "HS999"), "unknown signature algorithm: HS999"},
      {hs, Config("secret", "HS256", "other"), "verification key corresponding to ID default not found"},
  };
  for (const auto& c : cases) {
    auto e = ReadWith(c.archive, c.cfg);
    if (c.err.empty()) EXPECT_FALSE(e) << e.Message();
    else EXPECT_EQ(e.Message(), c.err);
  }
  // The configured key id names the key whatever the token says.
  VerificationConfig named = Config("secret", "HS256", "mine");
  named.keyID = "mine";
  EXPECT_FALSE(ReadWith(hs, named));
}

TEST(Signatures, TamperedBundlesAreRefused) {
  const std::string hs = Slurp("testdata/signed_hs256.tar.gz");
  const VerificationConfig cfg = Config("secret", "HS256");
  struct Case {
    const char* what;
    std::string archive;
    std::string err;
  } cases[] = {
      {"changed data", Edit(hs, "/data.json", R"({"a":{"x":2,"y":[1,2]}})"),
       "data.json: digest mismatch (want: 89af8a70acd2abb5f478fe4428906c2df05b56452dbfd5e41d6fac1530d76b39, got: "
       "ff6fe2e7455067e15c635f709c7639b099d30b0ede477b5036223447f93fbeff)"},
      {"changed policy", Edit(hs, "/b/a/p.rego", "package a\n\np := 2\n"), "b/a/p.rego: digest mismatch"},
      {"added file", Edit(hs, "/a/extra/data.json", R"({"z":1})"), "file a/extra/data.json not included in bundle signature"},
      {"removed file", Edit(hs, "/b/a/p.rego", ""),
       "file(s) [b/a/p.rego] specified in bundle signatures but not found in the target bundle"},
      {"no signature file", Slurp("testdata/unsigned.tar.gz"), "bundle missing .signatures.json file"},
      {"no token", Edit(hs, "/.signatures.json", R"({"signatures":[]})"), ".signatures.json: missing JWT (expected exactly one)"},
      {"two tokens", Edit(hs, "/.signatures.json", R"({"signatures":["a.b.c","a.b.c"]})"),
       ".signatures.json: multiple JWTs not supported (expected exactly one)"},
  };
  for (const auto& c : cases) {
    auto e = ReadWith(c.archive, cfg);
    ASSERT_TRUE(e) << c.what;
    // Only the start of the message is compared, because several rows leave out the digests that
    // follow "digest mismatch".
    EXPECT_EQ(e.Message().substr(0, c.err.size()), c.err) << c.what << ": " << e.Message();
  }
  // Reformatting JSON keeps the digest: files are compared in canonical form.
  EXPECT_FALSE(ReadWith(Edit(hs, "/data.json", "{ \"a\": {\"y\": [1, 2], \"x\": 1} }\n"), cfg));
  // Excluded files are not checked; a bundle that skips verification is read.
  VerificationConfig ex = cfg;
  // The pattern has no leading slash although the archive entry has one: patterns are matched
  // against names in the form the signature and the messages use.
  ex.exclude = {"a/extra/*"};
  EXPECT_FALSE(ReadWith(Edit(hs, "/a/extra/data.json", R"({"z":1})"), ex));
  ReaderOptions skip;
  // The same unsigned archive with the same configuration fails in the table above, so skipVerify
  // alone makes this read succeed.
  skip.verification = &cfg;
  skip.skipVerify = true;
  EXPECT_TRUE(Read(Slurp("testdata/unsigned.tar.gz"), skip).ok());
}

// Base64 with the URL alphabet and without padding, as JWS uses it. For "a" (0x61) the loop emits
// 0x61 >> 2 = 24, "Y", and keeps two bits; the tail shifts these left by four to 16, "Q", giving
// "YQ".
std::string Base64URL(std::string_view in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // Old bits are not cleared: fewer than six are pending before each byte, and the mask with 63
    // keeps the ones already written out of the result.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// ".signatures.json" over the files as a signer writes it: an HS256 token
// with the secret "secret", each file's digest under its algorithm.
std::string Signatures(const std::vector<std::tuple<std::string, std::string, std::string>>& files) {
  std::string payload = R"({"keyid":"default","files":[)";
  for (size_t i = 0; i < files.size(); i++) {
    const auto& [name, data, alg] = files[i];
    // FileDigest returns an error for "SHA-3", and the dereference below needs a value, so such a
    // file gets a SHA-256 digest while the payload still lists "SHA-3".
    auto digest = FileDigest("/" + name, data, alg == "SHA-3" ? "SHA-256" : alg);
    // Names go into the JSON unescaped, so they must not contain quotes or backslashes.
    payload += (i ? "," : "") + std::string(R"({"name":")") + name + R"(","hash":")" + *digest +
               R"(","algorithm":")" + alg + R"("})";
  }
  payload += "]}";
  // The MAC covers the two encoded parts and the dot between them, so this string must go into the
  // token unchanged.
  std::string input = Base64URL(R"({"alg":"HS256"})") + "." + Base64URL(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), "secret", 6, reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &n);
  return R"({"signatures":[")" + input + "." + Base64URL(std::string_view(reinterpret_cast<char*>(mac), n)) + R"("]})";
}

// Files the reader has no use for are read through and digested as they
// come, wherever the signature stands in the archive.
TEST(Signatures, FilesOfNoUseAreDigestedAsTheyStream) {
  const VerificationConfig cfg = Config("secret", "HS256");
  const std::string readme(300 << 10, 'r');
  const Entries files = {{"/data.json", R"({"a": 1})"},
                         {"/p/p.rego", "package p\n\nx := 1\n"},
                         {"/notes/readme.txt", readme},
                         {"/extra/x.json", R"({"b": [1, 2]})"}};
  auto with = [&](std::string sigs, bool first, const Entries& members) {
    Entries es = members;
    es.insert(first ? es.begin() : es.end(), {"/.signatures.json", std::move(sigs)});
    return Pack(es);
  };
  // Only the algorithm of the text file varies. The last file is listed under SHA-384 each time,
  // so one signature mixes algorithms.
  auto signedAs = [&](const std::string& readmeAlg) {
    return Signatures({{"data.json", files[0].second, "SHA-256"},
                       {"p/p.rego", files[1].second, "SHA-256"},
                       {"notes/readme.txt", readme, readmeAlg},
                       {"extra/x.json", files[3].second, "SHA-384"}});
  };
  Entries tampered = files;
  // Changing only the last of the 307200 bytes shows that the digest runs to the end of the file.
  tampered[2].second.back() = 'x';
  struct Case {
    const char* what;
    std::string archive;
    std::string err;  // empty: verifies
  } cases[] = {
      {"signature first", with(signedAs("SHA-256"), true, files), ""},
      {"signature last", with(signedAs("SHA-256"), false, files), ""},
      {"another algorithm", with(signedAs("SHA-512"), false, files), ""},
      {"changed", with(signedAs("SHA-256"), true, tampered), "notes/readme.txt: digest mismatch"},
      {"unknown algorithm", with(signedAs("SHA-3"), false, files), "unsupported hashing algorithm: SHA-3"},
  };
  for (const auto& c : cases) {
    auto e = ReadWith(c.archive, cfg);
    if (c.err.empty()) EXPECT_FALSE(e) << c.what << ": " << e.Message();
    else EXPECT_EQ(e.Message().substr(0, c.err.size()), c.err) << c.what << ": " << e.Message();
  }
}

// Key and algorithm are right here, so the failure comes from the scope check that follows the
// signature check.
TEST(Signatures, Scope) {
  const std::string hs = Slurp("testdata/signed_hs256.tar.gz");
  VerificationConfig cfg = Config("secret", "HS256");
  cfg.scope = "write";
  EXPECT_EQ(ReadWith(hs, cfg).Message(), "scope mismatch");
}

// The second read verifies what Write produced, so Write has to carry the token along and emit
// files whose digests still match. For JSON files the canonical form is what must survive, not the
// layout.
TEST(Signatures, SignedBundleWrittenAgainStillVerifies) {
  const VerificationConfig cfg = Config("secret", "HS256");
  ReaderOptions ro;
  ro.verification = &cfg;
  auto b = Read(Slurp("testdata/signed_hs256.tar.gz"), ro);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->signatures.signatures.size(), 1u);
  std::string out;
  ASSERT_FALSE(Write(*b, &out));
  auto again = Read(out, ro);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->data, b->data);
}

}  // namespace
}  // namespace rego::bundle
