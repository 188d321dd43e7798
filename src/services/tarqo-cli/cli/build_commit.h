// The commit the executable was built from, handed in by the build
// (cmake/build_commit.cmake); empty texts when the tree was not a git checkout.
#pragma once

namespace tarqo::cli {

const char* BuildCommit();
const char* BuildRelease();

}  // namespace tarqo::cli
