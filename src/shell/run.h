#pragma once

namespace orlenta::shell {

// Assembles and runs the program. The process ends inside: with the event loop's exit code when
// the loop ends, or with the fatal start-up code.
[[noreturn]] void run(int argc, char** argv);

}  // namespace orlenta::shell
