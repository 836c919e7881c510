#pragma once
// Ending the process while background work still runs. The program ends without running static
// destructors under live threads, but a write to a file must not be cut in half by it: every
// such write runs inside a FileWriteScope, and end_process lets the writes in flight finish,
// starts no new one and then ends the process.
#include <chrono>
#include <functional>

namespace orlenta {

// The longest an ending may take. What it waits for (a receipt being printed) ends within the
// printer's own time limits, far sooner; past this the process ends all the same, and a receipt
// cut off so is found at the next start. A new start that finds this copy ending waits as long.
inline constexpr std::chrono::seconds PROCESS_END_LIMIT{180};

class FileWriteScope {
public:
    // Waits for ever once the process is ending: the writer's thread ends with it.
    FileWriteScope();
    ~FileWriteScope();
    FileWriteScope(const FileWriteScope&) = delete;
    FileWriteScope& operator=(const FileWriteScope&) = delete;
};

// Work that must not be cut off by the end of the process (a receipt being printed) registers
// how to finish it; end_process runs these first, in the order registered, while files can
// still be written.
void before_process_end(std::function<void()> finish);

// Waits for the file writes in flight, flushes the standard streams and ends the process with
// this exit code. Later writers wait for ever.
[[noreturn]] void end_process(int code);

// Whether end_process has begun: the program is finishing its work and will be gone soon.
bool process_ending();

}  // namespace orlenta
