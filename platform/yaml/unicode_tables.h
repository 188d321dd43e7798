// Character classes of Go's unicode package that key ordering needs.
#pragma once

namespace yaml::detail {

bool IsLetter(char32_t r);
bool IsDigit(char32_t r);

}  // namespace yaml::detail
