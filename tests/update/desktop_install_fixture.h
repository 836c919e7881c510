#pragma once
// The installer as the person who installs the program at a clinic meets it: run by hand in a
// private HOME, with the stand-in release packed exactly as the real one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/fake_app.h"
#include "support/test_installer.h"

namespace orlenta::test {

inline const int ICON_SIZES[] = {16, 24, 32, 48, 64, 128, 256};
inline const char* const ENTRY_NAME = "orlenta-integrator.desktop";

// Every path under `root`, relative and sorted; folders end in "/". The folders of installed
// copies are named alike (same_copy_names).
inline std::vector<std::string> tree(const std::filesystem::path& root) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(root)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        // Lexically: a link stands for itself, not for where it points.
        out.push_back(same_copy_names(e.path().lexically_relative(root).string()) +
                      (e.is_directory() && !e.is_symlink() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A home whose path a shell would mangle: blanks, quotes, a $, glob characters, a non-ASCII letter.
inline const char* const ODD_HOME = "Jan \"K\" $HOME *?[a] ż";

// Everything beside the program folder named as an installer's work folder, with what it holds
// (a link as where it points).
inline std::vector<std::string> beside(const std::filesystem::path& program_folder) {
    const std::string name = program_folder.filename().string() + ".new.";
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(program_folder.parent_path())) {
        const auto entry = e.path().filename().string();
        if (entry.rfind(name, 0) != 0) continue;
        if (e.is_symlink()) {
            out.push_back(entry + " -> " + same_copy_names(std::filesystem::read_symlink(e.path()).string()));
            continue;
        }
        out.push_back(entry + "/");
        for (const auto& p : tree(e.path())) out.push_back(entry + "/" + p);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Every file and link under `root` with its content or target; folders by their names alone. The
// folders of installed copies are named alike (same_copy_names).
inline std::map<std::string, std::string> contents(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(root)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::filesystem::path& at = e.path();
        std::string name = same_copy_names(at.lexically_relative(root).string());
        if (e.is_directory() && !e.is_symlink()) name += "/";
        out[name] = e.is_symlink()        ? "-> " + same_copy_names(std::filesystem::read_symlink(at).string())
                    : e.is_regular_file() ? file_content(at)
                                          : "";
    }
    return out;
}

inline void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Whether `folder` holds a whole installed copy: every file and folder that its list names.
inline bool whole_copy(const std::filesystem::path& folder) {
    std::ifstream list(folder / ".orlenta-integrator-files");
    std::string line;
    if (!std::getline(list, line) || line != "orlenta-integrator files 1") return false;
    int named = 0;
    while (std::getline(list, line)) {
        if (line.size() < 3) return false;
        const auto at = folder / line.substr(2);
        if (line[0] == 'f' ? !std::filesystem::is_regular_file(at) : !std::filesystem::is_directory(at)) return false;
        ++named;
    }
    return named > 0;
}

// A perl that fails, as the installer finds it where a file system cannot exchange two folders in
// one step (its exchange is a system call that perl makes).
inline const std::map<std::string, std::string> NO_EXCHANGE = {{"perl", "#!/bin/sh\nexit 1\n"}};

class DesktopInstall : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path home = dir.path / "home";
    std::filesystem::path started = dir.path / "started";
    // The runs' own temporary folder (TMPDIR), where --uninstall unpacks and an install notes the
    // folders it is about to make: what a killed run leaves there is counted.
    std::filesystem::path temp = dir.path / "tmp";
    // "NAME=value" settings for every run beside the defaults; a NAME= alone drops the default.
    std::vector<std::string> env_extra;
    static constexpr const char* USUAL_PATH = "/usr/local/bin:/usr/bin:/bin";
    std::string path_variable = USUAL_PATH;

    std::filesystem::path data() const { return home / ".local" / "share"; }
    std::filesystem::path prefix() const { return data() / "orlenta-integrator"; }
    std::filesystem::path entry() const { return data() / "applications" / ENTRY_NAME; }
    std::filesystem::path icon(int size) const {
        const std::string s = std::to_string(size);
        return data() / "icons" / "hicolor" / (s + "x" + s) / "apps" / "orlenta-integrator.png";
    }
    std::filesystem::path settings() const { return home / ".config" / "com.orlenta.tessavo-extractor"; }
    std::filesystem::path uninstaller() const { return prefix() / "bin" / "orlenta-integrator-uninstall"; }

    // The copy in place laid out as the versions before the program folder became a link did: the
    // program folder itself holds it.
    void make_earlier_layout() {
        const auto copy = std::filesystem::canonical(prefix());
        std::filesystem::remove(prefix());
        std::filesystem::rename(copy, prefix());
    }
    // Starts the program that the menu entry names, as a desktop does (GLib's launcher), and gives
    // the folder it ran from, or nothing when it did not start.
    std::optional<std::filesystem::path> started_from_entry() {
        std::filesystem::remove(started);
        const Ran launched = run_with_environment({"/usr/bin/gio", "launch", entry().string()}, environment());
        if (launched.status != 0 || !eventually([&] { return std::filesystem::exists(started); }, std::chrono::seconds(20)))
            return std::nullopt;
        const std::string said = file_content(started), head = "started ", tail = " old-process-gone=";
        if (said.rfind(head, 0) != 0 || said.find(tail) == std::string::npos) return std::nullopt;
        return said.substr(head.size(), said.find(tail) - head.size());
    }

    // A home as a desktop user's is: the standard folders are there.
    void make_home() {
        std::filesystem::create_directories(data());
        std::filesystem::create_directories(home / ".config");
    }

    std::filesystem::path release(const std::string& version,
                                  const std::optional<std::filesystem::path>& program = std::nullopt) {
        auto file = make_test_installer(dir.path, version, program);
        if (!file) throw std::runtime_error(file.error());
        return *file;
    }

    DesktopInstall() { std::filesystem::create_directories(temp); }

    std::vector<std::string> environment() const {
        // GLib's tools keep a cache; it is no part of the home the tests compare.
        std::vector<std::string> env = {"PATH=" + path_variable, "HOME=" + home.string(),
                                        "XDG_CACHE_HOME=" + (dir.path / "cache").string(), "TMPDIR=" + temp.string(),
                                        "ORLENTA_TEST_STARTED_FILE=" + started.string()};
        for (const auto& e : env_extra) {
            const auto name = e.substr(0, e.find('=') + 1);
            std::erase_if(env, [&](const std::string& d) { return d.rfind(name, 0) == 0; });
            if (e.size() > name.size()) env.push_back(e);
        }
        return env;
    }
    // Runs a script file (the installer or the uninstall script) as `sh FILE ARGS…` does.
    Ran run(const std::filesystem::path& script, std::vector<std::string> args = {}) const {
        args.insert(args.begin(), {"/bin/sh", script.string()});
        return run_with_environment(args, environment());
    }

    // A folder for PATH with every program of /usr/bin but those `left_out`, and the scripts of
    // `replaced` (name, text) in place of theirs.
    std::filesystem::path tools(const std::map<std::string, std::string>& replaced,
                                const std::set<std::string>& left_out = {}) {
        const auto bin = dir.path / ("tools-" + std::to_string(++tool_folders_));
        std::filesystem::create_directories(bin);
        for (const auto& e : std::filesystem::directory_iterator("/usr/bin")) {
            const auto name = e.path().filename().string();
            if (!replaced.count(name) && !left_out.count(name)) std::filesystem::create_symlink(e.path(), bin / name);
        }
        for (const auto& [name, text] : replaced) {
            write(bin / name, text);
            std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
        }
        return bin;
    }
    // A tools folder (as tools() makes it) whose mv, rm, rmdir, find and mkdir stop the run where
    // stop_runs() says (tests/support/installer/stopping_tool.sh), beside the scripts of `replaced`.
    std::filesystem::path stopping_tools(std::map<std::string, std::string> replaced = {}) {
        const std::string stop = file_content(std::filesystem::path(ORLENTA_TEST_SOURCE_DIR) / "support" / "installer" /
                                              "stopping_tool.sh");
        for (const char* tool : {"mv", "rm", "rmdir", "find", "mkdir"}) replaced[tool] = stop;
        return tools(replaced);
    }
    // The runs made until usual_runs() use the tools of `folder` (stopping_tools()) and are stopped
    // with `signal` at `at`: a move by its name, or the number of a rename, removal or folder made
    // by the run.
    void stop_runs(const std::filesystem::path& folder, const std::string& at, const std::string& signal) {
        const auto count = dir.path / "stop-count";
        std::filesystem::remove(count);
        path_variable = folder.string();
        env_extra = {"ORLENTA_TEST_RUNNER=" + std::to_string(::getpid()), "ORLENTA_TEST_STOP_AT=" + at,
                     "ORLENTA_TEST_STOP_WITH=" + signal, "ORLENTA_TEST_STOP_COUNT=" + count.string()};
    }
    void stop_installs(const std::string& at, const std::string& signal) {
        if (stopping_tools_.empty()) stopping_tools_ = stopping_tools().string();
        stop_runs(stopping_tools_, at, signal);
    }
    // As stop_installs, on a file system that cannot exchange two folders in one step.
    void stop_installs_without_exchange(const std::string& at, const std::string& signal) {
        if (stopping_without_exchange_.empty()) stopping_without_exchange_ = stopping_tools(NO_EXCHANGE).string();
        stop_runs(stopping_without_exchange_, at, signal);
    }
    void usual_runs() {
        path_variable = USUAL_PATH;
        env_extra.clear();
    }

private:
    int tool_folders_ = 0;
    std::string stopping_tools_, stopping_without_exchange_;
};

}  // namespace orlenta::test
