#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace orlenta::test {

// Keeps the test's changes of PATH to the test.
struct PathGuard {
    std::optional<std::string> saved;
    PathGuard() {
        if (const char* p = std::getenv("PATH")) saved = p;
    }
    ~PathGuard() { saved ? ::setenv("PATH", saved->c_str(), 1) : ::unsetenv("PATH"); }
    static std::string now() {
        const char* p = std::getenv("PATH");
        return p ? p : "<unset>";
    }
};

}  // namespace orlenta::test
