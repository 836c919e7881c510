#pragma once

namespace orlenta::shell {

// Assembles and runs the program; returns the exit code when the event loop ends.
int run(int argc, char** argv);

}  // namespace orlenta::shell
