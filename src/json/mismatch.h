// A document of the wrong shape, told in words: where the reader met it,
// what was there and what was expected, without the decoder's own terms (Go
// type names, "Time.UnmarshalJSON" and the like), which mean nothing to the
// people who read the message.
#pragma once

#include <string_view>

#include "utils/ferrors/error.h"

namespace tarqo::json {

// "\"result.items[2].name\" is a number 5, expected a string" for a
// mismatch found while reading into a record (an error carrying an
// UnmarshalTypeError); `whole` names the document itself when the mismatch
// is at its top ("the answer is an array, expected an object"). The
// decoder's error stays the cause. Other errors are returned as they are.
Error MismatchInWords(const Error& decodeErr, std::string_view whole = "the answer");

}  // namespace tarqo::json
