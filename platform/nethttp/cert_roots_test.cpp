#include "nethttp/cert_roots.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace nethttp {
namespace {

namespace fs = std::filesystem;

std::string Cert(const std::string& body) {
  return "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----";
}

class ReadRootsTest : public ::testing::Test {
 protected:
  ReadRootsTest() {
    char tmpl[] = "/tmp/cert-roots-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    Write("bundle.pem", "notes\n" + Cert("F1") + "\n-----BEGIN PRIVATE KEY-----\nK\n-----END PRIVATE KEY-----\n" +
                            Cert("F2") + "\n");
    Write("system.pem", Cert("S1") + "\n");
    Write("d1/a.pem", Cert("D1") + "\n");
    Write("d1/b.der", std::string("\x30\x82\x01\x00", 4));
    Write("sysdir/s.pem", Cert("SD") + "\n");
    // A cut block at the end is dropped.
    Write("d2/c.crt", Cert("D2") + "\n-----BEGIN CERTIFICATE-----\ncut");
  }
  ~ReadRootsTest() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    fs::create_directories((fs::path(dir_) / name).parent_path());
    std::ofstream(fs::path(dir_) / name, std::ios::binary) << text;
  }
  std::optional<std::string> Read(const std::string& file, const std::string& dirs) {
    return ReadRoots(file, dirs, {dir_ + "/missing.pem", dir_ + "/system.pem"}, {dir_ + "/sysdir"});
  }
  std::string dir_;
};

TEST_F(ReadRootsTest, EachVariableReplacesOnlyItsOwnPart) {
  // Neither set: the TLS library's defaults.
  EXPECT_FALSE(Read("", "").has_value());
  // The file in place of the system's bundle; the system's folders stay.
  EXPECT_EQ(Read(dir_ + "/bundle.pem", ""), Cert("F1") + "\n" + Cert("F2") + "\n" + Cert("SD") + "\n");
  // The folders in place of the system's (missing ones passed over, files
  // without certificates add nothing); the first readable system bundle stays.
  EXPECT_EQ(Read("", dir_ + "/nowhere::" + dir_ + "/d1:" + dir_ + "/d2"),
            Cert("S1") + "\n" + Cert("D1") + "\n" + Cert("D2") + "\n");
  // Both set, and nothing found: no roots at all rather than the system's.
  EXPECT_EQ(Read(dir_ + "/missing.pem", dir_ + "/nowhere"), "");
}

}  // namespace
}  // namespace nethttp
