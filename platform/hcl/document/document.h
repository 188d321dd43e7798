// HCL to the JSON document model: the converter's result as a value of
// tarqo::json, for the parts of the system that work on documents. Kept apart
// from the converter so that the parser depends on nothing of the system.
#pragma once

#include <string_view>

#include "hcl/hcl.h"
#include "json/value.h"
#include "utils/ferrors/result.h"

namespace hcl {

// The same value in the document model; numbers keep their text.
tarqo::json::Json ToDocument(const Json& v);

// Convert followed by ToDocument.
tarqo::Result<tarqo::json::Json> ConvertToDocument(std::string_view src, std::string_view filename = {},
                                                    const Options& options = {});

}  // namespace hcl
