#include <system_error>

#include "extract/mappers.h"
#include "extract/output_file.h"
#include "extract/value_rules.h"
#include "util/file_io.h"

namespace orlenta {

// The photo file's extension from its first bytes: "jpg", "png", or "bin" for anything else.
std::string image_extension(std::string_view bytes) {
    if (bytes.size() < 4) return "bin";
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "jpg";
    if (bytes.size() >= 9 && at(0) == 0x89 && at(1) == 0x50 && at(2) == 0x4E && at(3) == 0x47) return "png";
    return "bin";
}

namespace {

constexpr std::string_view ANIMAL_COLUMNS =
    "SELECT ANI_ID, CUST_ID, DOCTOR_ID, NAZWA, GATUNEK, RASA, MASC, SEX, CAST(DATA_UR AS VARCHAR(30)), MIEJSCE_UR, "
    "ZYWE, CAST(DATA_ZGONU AS VARCHAR(30)), POWOD_ZGO, CAST(WAGA AS VARCHAR(30)), INDEXEL, "
    "CAST(INDEXEL_DATA AS VARCHAR(30)), CHIP_MIEJSCE, PASZPORT, CAST(PASZP_DATA AS VARCHAR(30)), TATOO, REPROD, "
    "PLODNY, HAS_ALERGY, ALERGY_INFO, CHRONIC_INFO, MED_TAKEN, OPIS, ZNAKI, CAST(NEXT_WIZ AS VARCHAR(30)), "
    "CAST(NEXT_SZCZEP AS VARCHAR(30)), CAST(LAST_SZCZEP AS VARCHAR(30)), STATUS, CAST(CREATE_DT AS VARCHAR(30)), "
    "CAST(TIME_CHG AS VARCHAR(30))";

constexpr std::size_t TIME_CHG_COLUMN = 33;
constexpr std::size_t PHOTO_COLUMN = 34;

// Stores the photo under assets/animals and gives the path the record names.
Result<std::string> store_photo(const std::filesystem::path& output_dir, const std::string& animal_id,
                                const std::string& bytes) {
    const std::string name = safe_file_stem(animal_id) + "." + image_extension(bytes);
    const std::filesystem::path folder = output_dir / "assets" / "animals";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(os_error_text(ec));
    // The record names the photo by its file name, so a file cut short must never carry that
    // name: it is written whole, which also replaces a photo of an earlier run in one step.
    remove_old_temp_file(folder / name);
    if (auto st = write_file_whole(folder / name, bytes, 0644); !st) return fail(st.error());
    // Forward slashes whatever the platform: the path is read by the service, not by this system.
    return "assets/animals/" + name;
}

std::string sex_text(std::optional<std::int32_t> sex) {
    if (sex == 1) return "male";
    if (sex == 2) return "female";
    return "unknown";
}

}  // namespace

std::string animals_sql(bool include_photos) {
    return std::string(ANIMAL_COLUMNS) + (include_photos ? ", PHOTO FROM ANIMALS" : " FROM ANIMALS");
}

Result<MappedRow> map_animal(const DbRow& row, bool include_photos, const std::filesystem::path& output_dir) {
    RowReader r(row);
    // The id is kept exactly as read: it is the record's identity and the photo's file stem.
    const std::string id = r.text(0);
    const OptText changed = r.opt_text(TIME_CHG_COLUMN);
    if (r.failed()) return fail(r.error());

    nlohmann::json photo_asset = nullptr;
    if (include_photos) {
        const std::optional<std::string> photo = r.opt_bytes(PHOTO_COLUMN);
        if (r.failed()) return fail(r.error());
        if (photo && !photo->empty()) {
            auto stored = store_photo(output_dir, id, *photo);
            if (!stored) return fail(stored.error());
            photo_asset = *stored;
        }
    }

    auto text = [&](std::size_t i) { return json_opt(trim_opt(r.opt_text(i))); };
    auto flag = [&](std::size_t i) { return json_opt(parse_flag(r.opt_text(i))); };

    nlohmann::json data = nlohmann::json::object();
    data["customer_ref"] = text(1);
    data["doctor_ref"] = json_id(r.opt_i32(2));
    data["name"] = text(3);
    data["species_ref"] = text(4);
    data["breed_ref"] = text(5);
    data["color_ref"] = text(6);
    data["sex"] = sex_text(r.opt_i32(7));
    data["birth_date"] = text(8);
    data["birth_place"] = text(9);
    data["is_alive"] = flag(10);
    data["death_date"] = text(11);
    data["death_reason"] = text(12);
    data["weight_raw"] = text(13);
    nlohmann::json identification = nlohmann::json::object();
    identification["microchip"] = text(14);
    identification["microchip_date"] = text(15);
    identification["microchip_place"] = text(16);
    identification["passport"] = text(17);
    identification["passport_date"] = text(18);
    identification["tattoo"] = text(19);
    data["identification"] = std::move(identification);
    data["repro_flag"] = flag(20);
    data["fertile_flag"] = flag(21);
    nlohmann::json allergies = nlohmann::json::object();
    allergies["has"] = flag(22);
    allergies["info"] = text(23);
    data["allergies"] = std::move(allergies);
    data["chronic_info"] = text(24);
    data["meds_taken"] = text(25);
    data["description"] = text(26);
    data["markings"] = text(27);
    data["next_visit"] = text(28);
    data["next_vaccination"] = text(29);
    data["last_vaccination"] = text(30);
    data["status"] = json_opt(r.opt_i32(31));
    data["created_at"] = json_opt(changed_at_text(r.opt_text(32)));
    if (r.failed()) return fail(r.error());
    data["photo_asset"] = std::move(photo_asset);

    return mapped_row("animal", id, changed, false, std::move(data));
}

}  // namespace orlenta
