#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "extract/output_file.h"
#include "extract/value_rules.h"
#include "extract_finance/finance.h"
#include "util/file_io.h"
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

// Whether the path names a regular file (links followed). A folder, a missing path, one that cannot
// be examined or a device is left where it is: only a plain file makes sense as an attachment, and
// reading a device or a pipe could block the run or never end.
bool names_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies the source to the target, replacing it. The record names the copy by its file name, so a
// copy cut short must never carry that name: it is written whole (util's copy_file_whole), which
// also keeps a source that is itself the target (a package exported twice into the same folder)
// readable until the copy is complete.
// Gives false, and copies nothing, when the source turned out not to be a regular file after all.
Result<bool> copy_attachment(const std::string& source, const std::filesystem::path& target) {
    // Non-blocking, so that a pipe put in the file's place after the check cannot hang the run.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in.is_open()) return fail(os_error_text(errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return false;
    remove_old_temp_file(target);
    if (auto copied = copy_file_whole(in.get(), target, 0644); !copied) return fail(copied.error());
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
    if (ec) return fail(os_error_text(ec));
    auto copied = copy_attachment(source, folder / name);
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
