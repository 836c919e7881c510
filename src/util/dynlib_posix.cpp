// Run-time loading with dlopen.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "util/dynlib.h"
#include "util/exit_signals.h"
#include "util/search_path.h"

namespace orlenta {

Result<std::shared_ptr<DynLib>> DynLib::load(const std::string& path) {
    std::string target = path;
    // dlopen does not look in PATH; the program's client folders are put there at start.
    if (!path.empty() && path.find('/') == std::string::npos)
        if (auto found = find_in_path(path)) target = found->string();
    // dlopen reads whatever it is given: a FIFO or a device would block the caller until
    // someone writes to it. Only a regular file (or a link to one) is a library.
    if (target.find('/') != std::string::npos) {
        struct stat st {};
        if (::stat(target.c_str(), &st) != 0)
            return fail("cannot load the library: " + target + ": " + std::strerror(errno));
        if (!S_ISREG(st.st_mode)) return fail("cannot load the library: " + target + ": not a regular file");
    }
    void* h = nullptr;
    {
        // dlerror is one text per process; keep the call and the read together.
        static std::mutex mu;
        std::lock_guard lock(mu);
        dlerror();
        // A library that starts threads of its own (the database client does) must never be
        // unmapped under them, so nothing loaded here is ever unloaded.
        h = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!h) {
            const char* why = dlerror();
            return fail(std::string("cannot load the library: ") + (why ? why : "the system did not report the reason"));
        }
    }
    // Its initialisers may have put signal handlers of their own in place of the program's.
    reinstate_exit_signal_handlers();
    return std::shared_ptr<DynLib>(new DynLib(h));
}

// Drops this handle's reference only: the library itself stays mapped (RTLD_NODELETE).
DynLib::~DynLib() {
    if (handle_) dlclose(handle_);
}

void* DynLib::symbol(const char* name) const { return dlsym(handle_, name); }

}  // namespace orlenta
