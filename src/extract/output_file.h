#pragma once
// An entity file of the package, written through a buffer.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/unique_fd.h"

namespace orlenta {

// An entity file opened for writing behind an 8192-byte buffer. It is also a stream buffer, so
// record lines are serialised straight into it. A full buffer is written out up to its last
// line feed, so the file ends with a whole line whenever the run stops (the process may end in
// the middle of an export); a line longer than the buffer makes the buffer grow.
class OutputFile : public std::streambuf {
public:
    static constexpr std::size_t BUFFER_SIZE = 8192;

    ~OutputFile() override;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    Status write(std::string_view bytes);
    // Writes out all that the buffer holds; the failure is the system's text.
    Status flush();
    // Writes out the buffer (a failure is ignored) and closes the file.
    void close();

    // The folder the file was made in: the package folder.
    const std::filesystem::path& folder() const { return folder_; }

    // The system's text of the first failed write, if any.
    const std::optional<std::string>& write_error() const { return error_; }

    // Bytes of whole lines that reached the file. After a failed write the file is cut back to
    // them, so a reader never meets half a record.
    std::uint64_t kept_bytes() const { return kept_; }

protected:
    int_type overflow(int_type ch) override;
    int sync() override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    friend Result<std::unique_ptr<OutputFile>> create_output_file(const std::filesystem::path& folder,
                                                                  const std::string& file_name);
    OutputFile(int fd, std::filesystem::path folder);
    bool drain(bool whole_lines);
    void failed(int err);

    UniqueFd fd_;
    std::filesystem::path folder_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    std::optional<std::string> error_;
    std::uint64_t written_ = 0;  // bytes that reached the file
    std::uint64_t kept_ = 0;     // of them, up to the end of the last whole line
};

// Creates (or empties) the named file in the folder. A symbolic link at the name is replaced by
// the file, never written through. The failure text is
// "Nie moge utworzyc <file name>: <system's text>".
Result<std::unique_ptr<OutputFile>> create_output_file(const std::filesystem::path& folder, const std::string& file_name);

// Puts the named file in the package folder whole (util's write_file_whole), or leaves none: an
// earlier run's file of that name goes too. A failure of the file itself is
// "Nie moge utworzyc <file name>: <system's text>", of a write the system's text.
Status write_package_file(const std::filesystem::path& folder, const std::string& file_name, std::string_view bytes);

// Removes what an interrupted run of an earlier version left beside a package file (it wrote the
// file under "<name>.tmp" first), or a link put there, without following it.
void remove_old_temp_file(const std::filesystem::path& target);

void close_output_file(OutputFile& file);

}  // namespace orlenta
