/*
 * Keeps one table of claimed folders for the whole process, under a mutex and keyed by resolved
 * path, so that "b" and "./b/" meet in one entry. A claim adds the entry and its destructor
 * removes it, so the object must live as long as the work in the folder.
 */
#include "util/folder_claim.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

namespace orlenta {

namespace {

std::mutex ACTIVE_MU;
std::map<std::string, std::string> ACTIVE_FOLDERS;  // folder key -> the text refusing others

}  // namespace

std::optional<std::string> folder_key(const std::string& dir) {
    if (dir.empty()) return std::nullopt;
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(dir, ec);
    if (ec) return std::nullopt;
    const auto p = std::filesystem::weakly_canonical(absolute, ec);
    if (ec || p.empty()) return std::nullopt;
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

Status FolderClaim::claim(const std::string& dir, std::string_view busy_text) {
    auto key = folder_key(dir);
    if (!key) return {};
    std::lock_guard lock(ACTIVE_MU);
    auto [it, inserted] = ACTIVE_FOLDERS.try_emplace(*key, std::string(busy_text));
    if (!inserted) return fail(it->second);
    // Set only after the insertion: a refused claim keeps no key, so its destructor leaves the
    // holder's entry alone.
    key_ = std::move(*key);
    return {};
}

FolderClaim::~FolderClaim() {
    if (!key_) return;
    std::lock_guard lock(ACTIVE_MU);
    ACTIVE_FOLDERS.erase(*key_);
}

}  // namespace orlenta
