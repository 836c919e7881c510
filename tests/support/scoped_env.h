/*
 * Keeps a copy of each variable's former value before changing it, and restores from those copies
 * on destruction. The environment belongs to the whole process, so no other thread should use it
 * meanwhile.
 */
#pragma once
// Environment variables set (or unset, for a null value) for one scope and put back afterwards.
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orlenta::test {

class ScopedEnv {
public:
    explicit ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (auto [name, value] : vars) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) ::setenv(name, value, 1);
            else ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // Backwards, for a name listed twice: with A=1 outside, {A,2},{A,3} saves 1 then 2, and
        // undoing ends at 1.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace orlenta::test
