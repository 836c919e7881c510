#pragma once
// Loading a shared library at run time and finding its entry points by name.
#include <memory>
#include <string>

#include "util/result.h"

namespace orlenta {

class DynLib {
public:
    // Loads the library at `path`. A bare file name (no folder) is looked for in the PATH
    // folders first, then by the system's own library search. Only a regular file is loaded.
    // The failure text is "cannot load the library: " followed by the reason. A loaded library
    // stays loaded for the life of the process, whatever happens to this handle.
    static Result<std::shared_ptr<DynLib>> load(const std::string& path);

    ~DynLib();
    DynLib(const DynLib&) = delete;
    DynLib& operator=(const DynLib&) = delete;

    // The address of an exported symbol, or nullptr.
    void* symbol(const char* name) const;

private:
    explicit DynLib(void* handle) : handle_(handle) {}
    void* handle_;
};

}  // namespace orlenta
