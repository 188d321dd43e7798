// Arbitrary bytes as a data-source configuration: an error, or a
// configuration whose keys come sorted, whose written form reads back to a
// configuration that goes through JSON unchanged (the first writing replaces
// bytes that are no UTF-8), and whose keys the base properties check without
// failing hard.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "plugin/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarqo;
  plugin::Config c;
  if (plugin::UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data), size), c)) return 0;
  std::vector<std::string> keys = c.Keys();
  if (!std::is_sorted(keys.begin(), keys.end())) {
    std::fprintf(stderr, "keys out of order\n");
    std::abort();
  }
  auto text = plugin::MarshalJSON(c);
  if (!text.ok()) return 0;
  plugin::Config back;
  if (Error err = plugin::UnmarshalJSON(*text, back)) {
    std::fprintf(stderr, "written configuration does not read back: %s\n%s\n", err.Message().c_str(), text->c_str());
    std::abort();
  }
  auto again = plugin::MarshalJSON(back);
  plugin::Config twice;
  if (!again.ok() || plugin::UnmarshalJSON(*again, twice) || twice.Values() != back.Values()) {
    std::fprintf(stderr, "configuration changed on its way through JSON:\n%s\n", text->c_str());
    std::abort();
  }
  for (const std::string& k : keys) {
    (void)c.GetString(k);
    (void)c.GetInt(k);
    (void)c.GetFloat64(k);
    (void)c.GetDuration(k);
    (void)c.GetTime(k);
  }
  plugin::ConfigSpec spec = plugin::NewRegoFilteringConfig(plugin::NewCommonConfig(plugin::NewConfigSpec("k")));
  spec["polling_interval"] = plugin::props::Duration(30 * Second);
  spec["rate_limit"] = plugin::props::Float(3.0);
  spec["labels"] = plugin::props::Object(std::nullopt);
  (void)plugin::ApplySpec(Context(), spec, c);
  return 0;
}
