// Any tar stream, gzip-compressed, unpacked over a previous bundle: nothing
// is written outside the bundle directory, only regular files and
// directories are made, and on an error the previous bundle is untouched.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "services/tarqo-cli/cmd/link/content/bundle.h"
#include "utils/gzip/gzip.h"

namespace fs = std::filesystem;

namespace {

class StringWriter : public tarqo::Writer {
 public:
  tarqo::Error Write(std::string_view data) override {
    out.append(data);
    return {};
  }
  std::string out;
};

const fs::path& Root() {
  static const fs::path* root = [] {
    char tmpl[] = "/tmp/fuzz-link-bundle-XXXXXX";
    auto* dir = new fs::path(mkdtemp(tmpl));
    std::atexit([] { fs::remove_all(Root()); });
    return dir;
  }();
  return *root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is the tar stream itself (random bytes rarely make gzip).
  StringWriter gz;
  auto [w, release] = tarqo::gzip::GetWriter(gz);
  (void)w->Write(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)release();

  const fs::path root = Root();
  fs::remove_all(root / "p");
  fs::create_directories(root / "p/bundle");
  std::ofstream(root / "p/bundle/old.rego") << "old";
  const std::string target = (root / "p/bundle").string();
  tarqo::Error err = tarqo::link::content::UnpackBundle(gz.out, target, true);

  // Only the bundle directory stands in p, and nothing is beside p.
  for (auto& e : fs::directory_iterator(root)) {
    if (e.path().filename() != "p") std::abort();
  }
  for (auto& e : fs::directory_iterator(root / "p")) {
    if (e.path().filename() != "bundle" || !e.is_directory() || e.is_symlink()) std::abort();
  }
  for (auto& e : fs::recursive_directory_iterator(root / "p/bundle")) {
    auto st = e.symlink_status();
    if (!fs::is_regular_file(st) && !fs::is_directory(st)) std::abort();
  }
  if (err) {
    std::ifstream in(root / "p/bundle/old.rego");
    std::stringstream s;
    s << in.rdbuf();
    if (s.str() != "old") std::abort();
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::recursive_directory_iterator(root / "p/bundle")) n++;
    if (n != 1) std::abort();
  }
  return 0;
}
