/*
 * Provides tests with an installer script and runs programs under an exact environment. An
 * installer is copied from a packed release where one exists, else packed by a shell script, and
 * failed steps come back as a Result error. A run's output goes through files in a temporary
 * folder, read once the child has ended.
 */
#include "support/test_installer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <regex>

#include "support/fake_app.h"

namespace orlenta::test {

Result<std::filesystem::path> make_test_installer(const std::filesystem::path& work, const std::string& version,
                                                  const std::optional<std::filesystem::path>& program) {
    namespace fs = std::filesystem;
    const auto build = work / ("installer-build-" + version + (program ? "-" + program->filename().string() : ""));
    const std::string name = "orlenta-integrator-" + version + "-linux-x86_64.sh";
    const auto file = build / name;
    // The stand-in releases that the build packed (tests/CMakeLists.txt), copied as they are, mode
    // included: packing one takes longer than many of the tests that install it.
    if (const auto packed = fs::path(STAND_IN_RELEASES) / version / name; !program && fs::exists(packed)) {
        std::error_code error;
        fs::create_directories(build, error);
        if (!error) fs::copy_file(packed, file, fs::copy_options::overwrite_existing, error);
        if (!error) fs::permissions(file, fs::status(packed).permissions(), error);
        if (error) return fail("cannot copy " + packed.string() + ": " + error.message());
        return file;
    }
    const auto script = fs::path(ORLENTA_TEST_SOURCE_DIR) / "support" / "installer" / "pack_release.sh";
    const std::string log = (work / "cmake.log").string();
    // Quotes keep blanks in the paths from splitting them; `version` goes in bare and must be one
    // plain shell word.
    const std::string cmd = "sh '" + script.string() + "' " + version + " '" + build.string() + "'" +
                            (program ? " '" + program->string() + "'" : "") + " 2>'" + log + "'";
    if (std::system(cmd.c_str()) != 0) return fail("cpack failed: " + file_content(log));
    if (!fs::exists(file)) return fail("no installer at " + file.string());
    return file;
}

std::string same_copy_names(const std::string& path) {
    // The lookahead wants a slash or the end after exactly six characters: "app.v.a1B2c3/bin"
    // becomes "app.v.XXXXXX/bin", while "app.v.a1B2c3d" stays.
    static const std::regex copy_folder(R"((\.v\.)[A-Za-z0-9]{6}(?=/|$))");
    return std::regex_replace(path, copy_folder, "$1XXXXXX");
}

Ran run_with_environment(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    TempDir output;
    // With files instead of pipes, a child that prints a lot cannot block while the parent only
    // waits.
    const std::string out = (output.path / "out").string(), err = (output.path / "err").string();
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv.at(0).c_str(), &files, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    Ran ran;
    // Nothing was started, so there is no child to wait for and the status stays -1.
    if (rc != 0) {
        ran.err = "cannot start " + argv.at(0);
        return ran;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit code 3 gives 3; an end by SIGKILL (9) gives 137.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ran.out = file_content(out);
    ran.err = file_content(err);
    return ran;
}

}  // namespace orlenta::test
