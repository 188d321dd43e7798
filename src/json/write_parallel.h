// Writing the text of a large document on several threads.
#pragma once

#include <string>

namespace tarqo::json {

class File;

// The text of v.MarshalJSON(); the members of a large in-memory object or
// array are written in parts on up to `threads` threads at once (v must not
// change meanwhile). A corruption fault met on any thread is raised here.
std::string MarshalJSONParallel(const File& v, int threads);

}  // namespace tarqo::json
