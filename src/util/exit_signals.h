#pragma once
// SIGTERM, SIGINT and SIGHUP (a logout, a shutdown, Ctrl+C) end the program the way its own
// quit does. The handlers only write a byte to a pipe; the event loop watches the read end.
#include "util/result.h"

namespace orlenta {

// Installs the handlers and gives the read end of the pipe (non-blocking, close-on-exec).
// A second call gives the same pipe.
Result<int> install_exit_signal_handlers();

// Puts the program's handlers back in place of any that a loaded library installed (the
// database client installs its own on its first attachment). Does nothing before
// install_exit_signal_handlers.
void reinstate_exit_signal_handlers();

// Reads away what the pipe holds; true when at least one signal had arrived.
bool take_exit_signals(int read_fd);

}  // namespace orlenta
