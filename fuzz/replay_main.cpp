// Replays a fuzz corpus through LLVMFuzzerTestOneInput, in file-name order, so
// that the GCC build checks every committed input deterministically.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Gathers the regular files named by the arguments, searching directories recursively, then sorts
// them and hands each file's bytes to the linked fuzz entry point.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; i++) {
    fs::path p(argv[i]);
    if (fs::is_directory(p)) {
      for (const auto& e : fs::recursive_directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    } else if (fs::exists(p)) {
      files.push_back(p);
    }
  }
  // Directory iteration has no specified order, so the whole list is sorted before anything runs.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  // A failed check ends the process inside the loop, so this line appears only when every input
  // passed.
  std::printf("replayed %zu inputs\n", files.size());
  return 0;
}
