// Run-time loading with dlopen.
#include <dlfcn.h>

#include <mutex>

#include "util/dynlib.h"
#include "util/search_path.h"

namespace orlenta {

Result<std::shared_ptr<DynLib>> DynLib::load(const std::string& path) {
    std::string target = path;
    // dlopen does not look in PATH; the program's client folders are put there at start.
    if (!path.empty() && path.find('/') == std::string::npos)
        if (auto found = find_in_path(path)) target = found->string();
    // dlerror is one text per process; keep the call and the read together.
    static std::mutex mu;
    std::lock_guard lock(mu);
    dlerror();
    void* h = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* why = dlerror();
        return fail(std::string("cannot load the library: ") + (why ? why : "the system did not report the reason"));
    }
    return std::shared_ptr<DynLib>(new DynLib(h));
}

DynLib::~DynLib() {
    if (handle_) dlclose(handle_);
}

void* DynLib::symbol(const char* name) const { return dlsym(handle_, name); }

}  // namespace orlenta
