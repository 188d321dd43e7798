// Any tar stream, gzip-compressed, unpacked as a system type package into a
// folder that already holds files, a folder and a symbolic link: nothing is
// written outside the folder or through the link, only regular files and
// folders are made, and on an error the folder is exactly as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "services/tarqo-cli/cmd/get/internal.h"
#include "utils/gzip/gzip.h"
#include "utils/io.h"

namespace fs = std::filesystem;

namespace {

const fs::path& Root() {
  static const fs::path* root = [] {
    char tmpl[] = "/tmp/fuzz-get-unpack-XXXXXX";
    auto* dir = new fs::path(mkdtemp(tmpl));
    std::atexit([] { fs::remove_all(Root()); });
    return dir;
  }();
  return *root;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every path below dir with its kind and, for files, contents; links are
// not followed.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    auto st = e.symlink_status();
    std::string rel = e.path().lexically_relative(dir).string();
    if (fs::is_symlink(st)) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "/";
    } else if (fs::is_regular_file(st)) {
      out[rel] = Read(e.path());
    } else {
      std::abort();
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is the tar stream itself (random bytes rarely make gzip).
  tarqo::StringWriter gz;
  auto [w, release] = tarqo::gzip::GetWriter(gz);
  (void)w->Write(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)release();

  const fs::path root = Root();
  fs::remove_all(root / "p");
  fs::create_directories(root / "p/out/keep");
  fs::create_directories(root / "p/outside");
  std::ofstream(root / "p/out/old.txt") << "old";
  std::ofstream(root / "p/out/keep/mine.txt") << "mine";
  std::ofstream(root / "p/outside/f") << "keep";
  fs::create_directory_symlink(root / "p/outside", root / "p/out/link");
  const auto before = Tree(root / "p/out");
  tarqo::Error err = tarqo::get::Unpack(gz.out, (root / "p/out").string());

  // Nothing beside p's two folders, nothing new outside.
  for (auto& e : fs::directory_iterator(root)) {
    if (e.path().filename() != "p") std::abort();
  }
  for (auto& e : fs::directory_iterator(root / "p")) {
    if (e.path().filename() != "out" && e.path().filename() != "outside") std::abort();
  }
  if (Tree(root / "p/outside") != std::map<std::string, std::string>{{"f", "keep"}}) std::abort();
  const auto after = Tree(root / "p/out");
  if (err) {
    if (after != before) std::abort();
    return 0;
  }
  // The link stays as it was, no temporary file is left, and every new path
  // is a file or a folder (Tree aborts on anything else).
  if (after.at("link") != before.at("link")) std::abort();
  for (const auto& [rel, what] : after) {
    if (rel.find(".tarqo-unpack-") != std::string::npos) std::abort();
  }
  return 0;
}
