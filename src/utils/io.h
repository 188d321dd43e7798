// The end-of-data errors of readers (Go's io.EOF and io.ErrUnexpectedEOF).
#pragma once

#include "utils/ferrors/error.h"

namespace tarqo {

// "EOF": no more data. Test with Is(err, ErrEOF()).
const Error& ErrEOF();
// "unexpected EOF": the data ended inside a record.
const Error& ErrUnexpectedEOF();

}  // namespace tarqo
