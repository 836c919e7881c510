#include <unistd.h>

#include <cstdlib>

#include "shell/run.h"
#include "util/threads.h"

int main(int argc, char** argv) {
    orlenta::set_current_thread_name("main");
    // The web engine's sandbox cannot run for the root user; the pages are the program's own.
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    orlenta::shell::run(argc, argv);
}
