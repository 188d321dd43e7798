// Exit: ends the own process as if interrupted (used to restart on flag changes).
#pragma once

namespace tarqo {

// Sends SIGINT to the own process and returns; failures are ignored.
void Exit();

}  // namespace tarqo
