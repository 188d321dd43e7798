/*
 * Loads the expected JSON text for a test from testdata, or rewrites that file from the actual
 * text when the environment asks for it.
 */
#include "apis/testing/golden.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarqo::apis::testing {

std::string Golden(std::string_view name, std::string_view actual) {
  std::string path = "testdata/" + std::string(name) + ".json";
  // Only the variable's presence counts, so a value of 0 also rewrites.
  if (std::getenv("TARQO_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << actual << '\n';
    return std::string(actual);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "missing golden file " << path;
    return std::string();
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace tarqo::apis::testing
