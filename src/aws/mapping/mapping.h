// Logical names of back-end resources to their physical names. The key-value
// tables are named through TableName; nothing in the tool fills the maps,
// so a name is the configured prefix followed by the logical name.
#pragma once

#include <map>
#include <string>

namespace tarqo::aws::mapping {

// Logical table name to physical name; empty.
const std::map<std::string, std::string>& TableNames();
// Logical names of other resources to physical names; empty and unread.
const std::map<std::string, std::string>& ResourceNames();

// The setting of the table-name prefix ("" when unset).
inline constexpr const char* TableNamePrefixSetting = "table-name-prefix";

// The mapped name of a logical table, else the prefix and the logical name.
std::string TableName(const std::string& logical);

}  // namespace tarqo::aws::mapping
