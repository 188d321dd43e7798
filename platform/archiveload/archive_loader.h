// libarchive, opened when the first archive is read or written (see
// archive_loader.cpp for why).
#pragma once

#include "utils/ferrors/error.h"

namespace archiveload {

// Opens libarchive on the first call: the error ("cannot load libarchive:
// ...") when it cannot be. Code that reads or writes an archive asks first,
// so that a missing library is an error it returns like any other; the
// functions of the library themselves throw dynload::LoadError then.
tarqo::Error Load();

}  // namespace archiveload
