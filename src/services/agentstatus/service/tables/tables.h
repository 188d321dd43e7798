// The definition of the agent status table, made on first use.
#pragma once

namespace awssdk::dynamodb {
struct CreateTableInput;
}

namespace tarqo::agentstatus::tables {

// Provisioned at 200 reads and writes, keyed by `partition` and `timestamp`,
// with the index "SystemsIndex" over `system` and `timestamp` (all attributes,
// also 200 and 200).
const awssdk::dynamodb::CreateTableInput& AgentStatusTable();

}  // namespace tarqo::agentstatus::tables
