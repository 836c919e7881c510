#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "extract/value_rules.h"
#include "extract_finance/finance.h"
#include "util/unique_fd.h"

namespace orlenta {

const std::string_view ATTACHMENTS_SQL =
    "SELECT AUTONR, OPIS, CATEGORY, SUBJECT_TYPE, DOCUMENT_TYPE, OBJ_TYPE, ANI_ID, WIZ_ID, CUST_ID, DOCTOR_ID, "
    "CAST(DATA AS VARCHAR(30)), CAST(CZAS AS VARCHAR(30)), UWAGI, PATH, LOCAL_PATH, STATUS, "
    "CAST(TIME_CHG AS VARCHAR(30)) FROM DOCUMENT";

namespace {

enum Col : std::size_t {
    AUTONR, OPIS, CATEGORY, SUBJECT_TYPE, DOCUMENT_TYPE,
    OBJ_TYPE, ANI_ID, WIZ_ID, CUST_ID, DOCTOR_ID,
    DATA, CZAS, UWAGI, PATH, LOCAL_PATH,
    STATUS, TIME_CHG,
};

constexpr std::size_t COPY_BUFFER_SIZE = 64 * 1024;

std::string os_text(const std::error_code& ec) { return ec.message() + " (os error " + std::to_string(ec.value()) + ")"; }
std::string os_text(int err) { return os_text(std::error_code(err, std::system_category())); }

// Whether the path names a regular file (links followed). A folder, a missing path, one that cannot
// be examined or a device is left where it is: only a plain file makes sense as an attachment, and
// reading a device or a pipe could block the run or never end.
bool names_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies the source to the target, replacing it. The record names the copy by its file name, so a
// copy cut short must never carry that name: the bytes go to a file beside it first and only a
// complete file is renamed into place. That also keeps a source that is itself the target (a
// package exported twice into the same folder) readable until the copy is whole.
// Gives false, and copies nothing, when the source turned out not to be a regular file after all.
Result<bool> copy_file_whole(const std::string& source, const std::filesystem::path& target) {
    // Non-blocking, so that a pipe put in the file's place after the check cannot hang the run.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) return fail(os_text(errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(os_text(errno));
    if (!S_ISREG(st.st_mode)) return false;

    std::filesystem::path temp = target;
    temp += ".tmp";
    std::error_code ignored;
    // A leftover of an interrupted run, or a link someone put there, is not written through.
    std::filesystem::remove(temp, ignored);
    UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) return fail(os_text(errno));
    auto give_up = [&](int err) {
        std::filesystem::remove(temp, ignored);
        return fail(os_text(err));
    };

    const auto buffer = std::make_unique<char[]>(COPY_BUFFER_SIZE);
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.get(), COPY_BUFFER_SIZE);
        if (got < 0) {
            if (errno == EINTR) continue;
            return give_up(errno);
        }
        if (got == 0) break;
        const char* p = buffer.get();
        std::size_t left = static_cast<std::size_t>(got);
        while (left > 0) {
            const ssize_t n = ::write(out.get(), p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return give_up(errno);
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    if (const int err = out.close(); err != 0) return give_up(err);

    std::error_code ec;
    std::filesystem::rename(temp, target, ec);
    if (ec) {
        std::filesystem::remove(temp, ignored);
        return fail(os_text(ec));
    }
    return true;
}

// Copies the attachment's file into assets/documents and gives the path the record names, or none
// when there was nothing to copy. The name is made of the integer id and an extension that holds no
// separator and no dot, so the copy cannot land outside that folder whatever the row holds.
Result<std::optional<std::string>> store_attachment(const std::filesystem::path& output_dir, std::int32_t id,
                                                    const std::string& source) {
    const std::string name = std::to_string(id) + "." + file_extension(source);
    const std::filesystem::path folder = output_dir / "assets" / "documents";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(os_text(ec));
    auto copied = copy_file_whole(source, folder / name);
    if (!copied) return fail(copied.error());
    if (!*copied) return std::optional<std::string>{};
    // Forward slashes whatever the platform: the path is read by the service, not by this system.
    return std::optional<std::string>("assets/documents/" + name);
}

}  // namespace

Result<MappedRow> map_attachment(const DbRow& row, const AttachmentTarget& target) {
    RowReader r(row);
    const std::int32_t id = r.i32(AUTONR);
    if (r.failed()) return fail(r.error());
    const OptText changed = r.opt_text(TIME_CHG);
    if (r.failed()) return fail(r.error());
    OptText source = trim_opt(r.opt_text(PATH));
    if (r.failed()) return fail(r.error());
    if (!source) {
        // The local copy's path is only a fallback: a column that cannot be read there counts as empty.
        if (auto local = row.opt_text(LOCAL_PATH)) source = trim_opt(*local);
    }

    // The copy comes before the remaining columns are read, so a row that fails later leaves its
    // file in the package without a record; the next run copies it again under the same name.
    nlohmann::json file_asset = nullptr;
    if (target.include_attachments && source && names_regular_file(*source)) {
        auto stored = store_attachment(target.output_dir, id, *source);
        if (!stored) return fail(stored.error());
        file_asset = json_opt(*stored);
    }

    auto text = [&](std::size_t col) { return json_opt(trim_opt(r.opt_text(col))); };

    nlohmann::json data = nlohmann::json::object();
    data["title"] = text(OPIS);
    data["category"] = json_opt(r.opt_i32(CATEGORY));
    data["subject_type"] = text(SUBJECT_TYPE);
    data["document_type"] = json_opt(r.opt_i32(DOCUMENT_TYPE));
    data["object_type"] = text(OBJ_TYPE);
    data["animal_ref"] = text(ANI_ID);
    data["visit_ref"] = json_id(r.opt_i32(WIZ_ID));
    data["customer_ref"] = text(CUST_ID);
    data["doctor_ref"] = json_id(r.opt_i32(DOCTOR_ID));
    const OptText date = r.opt_text(DATA);
    const OptText time = r.opt_text(CZAS);
    data["created_at"] = json_opt(join_date_time(date, time));
    data["notes"] = text(UWAGI);
    data["source_path"] = json_opt(source);
    data["file_asset"] = std::move(file_asset);
    data["status"] = json_opt(r.opt_i32(STATUS));
    if (r.failed()) return fail(r.error());

    return mapped_row("attachment", std::to_string(id), changed, false, std::move(data));
}

}  // namespace orlenta
