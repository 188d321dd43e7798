// Golden JSON checks for API records: a record's text must match the file
// testdata/<name>.json beside the test, and the file read back must give a
// record with the same text. With TARQO_UPDATE_GOLDEN=1 in the environment
// the files are written instead (review the diff before committing).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/record.h"

namespace tarqo::apis::testing {

// The golden text of name; with TARQO_UPDATE_GOLDEN set, `actual` is stored and returned.
std::string Golden(std::string_view name, std::string_view actual);

// Where a record's reading form drops what its written form holds, the text
// of the record read back is compared with the golden `readBack` instead.
template <class T>
void ExpectGolden(const T& v, std::string_view name, std::string_view readBack = {}) {
  SCOPED_TRACE(std::string(name));
  auto text = json::Encode(v);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  std::string golden = Golden(name, *text);
  EXPECT_EQ(*text, golden);
  T back{};
  Error err = json::Unmarshal(std::string_view(golden), &back);
  ASSERT_FALSE(err) << err.Message();
  auto again = json::Encode(back);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  if (readBack.empty()) {
    EXPECT_EQ(*again, golden) << "read back differently";
  } else {
    EXPECT_EQ(*again, Golden(readBack, *again)) << "read back differently";
  }
}

// The text of a value, failing the test on an encoding error.
template <class T>
std::string Text(const T& v) {
  auto text = json::Encode(v);
  EXPECT_TRUE(text.ok()) << text.error().Message();
  return text.ok() ? *text : std::string();
}

// Reads text into a fresh T, failing the test on an error.
template <class T>
T Read(std::string_view text) {
  T v{};
  Error err = json::Unmarshal(text, &v);
  EXPECT_FALSE(err) << err.Message();
  return v;
}

}  // namespace tarqo::apis::testing
