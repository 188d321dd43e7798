/*
 * Hands out two separate maps, each built empty on first use and never freed, so references
 * outlast static destruction.
 */
#include "notifications/notifications.h"

namespace tarqo::notifications {

const std::map<std::string, std::string>& Channels() {
  static const auto* m = new std::map<std::string, std::string>();
  return *m;
}

const std::map<std::string, std::string>& Templates() {
  static const auto* m = new std::map<std::string, std::string>();
  return *m;
}

}  // namespace tarqo::notifications
