// Lets the process change the process-wide built-in table when the table is
// first made, so that a process that never evaluates a policy never builds it.
#pragma once

namespace rego {

class BuiltinRegistry;

// BuiltinRegistry::Global runs install on the table right after the engine's
// own built-ins, before anyone sees it; when the table is already built,
// install runs on it at once.
void SetGlobalBuiltinsInstaller(void (*install)(BuiltinRegistry&));

}  // namespace rego
