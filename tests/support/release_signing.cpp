/*
 * Makes real minisign keys and signatures by running the minisign program on files in the key's
 * own directory. Keys and signatures leave as base64 of the whole minisign file, comment lines
 * included, and with_trusted_comment() unpacks that form to alter it. A failed run throws.
 */
#include "support/release_signing.h"

#include <fcntl.h>
#include <fstream>
#include <sodium.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace orlenta::test {

namespace {

void run_minisign(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("minisign"));
    // The pointers lead into `args`, which outlives the spawn; the list must end with a null
    // pointer.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With no input to read, the program can't sit waiting for an answer at a terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // The error comes back as the return value, so that is what gets checked, not errno.
    const int rc = posix_spawnp(&pid, "minisign", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("minisign could not be started");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("minisign failed");
}

void write_all(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

std::string base64_of(std::string_view bytes) {
    // The encoded length counts a closing NUL, which the resize below cuts off: three bytes need 5
    // characters here and leave 4.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

std::string from_base64(std::string_view text) {
    // Decoded bytes are never more than the characters they came from, so this is room enough;
    // `len` then gives the true size.
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        throw std::runtime_error("not base64");
    out.resize(len);
    return out;
}

SigningKey::SigningKey() {
    const auto pub = dir_.path / "key.pub";
    const auto sec = dir_.path / "key.sec";
    // -W makes a key without a password, so that signing needs no prompt.
    run_minisign({"-G", "-W", "-f", "-p", pub.string(), "-s", sec.string()});
    pubkey_b64_ = base64_of(file_content(pub));
}

std::string SigningKey::sign(std::string_view bytes, const std::string& trusted_comment, bool legacy) const {
    const auto file = dir_.path / "installer.bin";
    const auto sig = dir_.path / "installer.bin.minisig";
    // The stream closes when write_all() returns, so the bytes are in the file before minisign
    // reads it. Each call overwrites the same two files, so calls on one key must not overlap.
    write_all(file, bytes);
    std::vector<std::string> args = {"-S", "-s", (dir_.path / "key.sec").string(), "-m", file.string(),
                                     "-x", sig.string(),  "-t", trusted_comment};
    if (legacy) args.insert(args.begin() + 1, "-l");
    run_minisign(args);
    return base64_of(file_content(sig));
}

std::string SigningKey::sign_release(std::string_view bytes, const std::string& version) const {
    return sign(bytes, "timestamp:1765000000\tfile:orlenta-integrator-" + version + ".sh\tversion:" + version);
}

std::string with_trusted_comment(const std::string& signature_b64, const std::string& trusted_comment) {
    std::string file = from_base64(signature_b64);
    // The search starts after the first line because "untrusted comment: " there contains the same
    // words.
    const std::size_t start = file.find("trusted comment: ", file.find('\n'));
    const std::size_t end = file.find('\n', start);
    // Only the comment's text changes. The signature lines stay as they were, so the global
    // signature, which covers the trusted comment, no longer matches a different one.
    file.replace(start, end - start, "trusted comment: " + trusted_comment);
    return base64_of(file);
}

}  // namespace orlenta::test
