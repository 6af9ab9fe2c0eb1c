#pragma once

namespace quorvin {

// Makes a write to a socket or pipe whose reader is gone fail with EPIPE
// instead of ending the process. Called once at the start of the agent.
void ignoreSigpipe();

}  // namespace quorvin
