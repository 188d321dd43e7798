// The package maps of notifications. Both stay empty: nothing in the tool
// sends notifications.
#pragma once

#include <map>
#include <string>

namespace tarqo::notifications {

const std::map<std::string, std::string>& Channels();
const std::map<std::string, std::string>& Templates();

}  // namespace tarqo::notifications
