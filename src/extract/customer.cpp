#include "extract/mappers.h"
#include "extract/value_rules.h"

namespace orlenta {

// CUST_KIND (1) is selected but not read: a customer counts as a company exactly when it
// has a tax id.
const std::string_view CUSTOMERS_SQL =
    "SELECT CUST_ID, CUST_KIND, NIP, NAZWA, NAZWA2, SHORT_NAME, PESEL, REGON, CAST(DATA_UR AS VARCHAR(30)), SEX, "
    "ADDRESS, NR_BUD, NR_LOKALU, POSTAL_CODE, CITY, GMINA, POWIAT, WOJEW, COUNTRY, PHONE, SMS, EMAIL, FAX, WWW, "
    "AGREE2SMS, AGREE2MAIL, AGREE2PD, REJECT_PERSONAL, SIGNED_AGREE, CAST(RABAT AS VARCHAR(30)), "
    "CAST(RABAT_USL AS VARCHAR(30)), IS_LEKARZ, STATUS, FORGET_FLAG, CAST(DATA_ADD AS VARCHAR(30)), CUST_SRC, "
    "CAST(TIME_CHG AS VARCHAR(30)) FROM CUSTOMER";

namespace {

// The clinics are in Poland, so a customer without a country is taken to live there.
std::string country_or_pl(const OptText& country) { return country ? *country : std::string("PL"); }

const char* sex_text(const std::optional<std::int32_t>& sex) {
    if (sex == 1) return "male";
    if (sex == 2) return "female";
    return "unknown";
}

}  // namespace

// The reads follow a fixed order so that a broken row always reports the same column first.
Result<MappedRow> map_customer(const DbRow& row) {
    RowReader r(row);
    auto text = [&](std::size_t i) { return json_opt(trim_opt(r.opt_text(i))); };
    auto flag = [&](std::size_t i) { return json_opt(parse_flag(r.opt_text(i))); };

    const OptText tax_id = trim_opt(r.opt_text(2));
    const OptText time_chg = r.opt_text(36);

    nlohmann::json data = nlohmann::json::object();
    data["kind"] = tax_id ? "company" : "person";
    data["display_name"] = text(3);
    data["second_name"] = text(4);
    data["short_name"] = text(5);
    data["tax_id"] = json_opt(tax_id);
    data["national_id"] = text(6);
    data["regon"] = text(7);
    data["birth_date"] = text(8);
    data["sex"] = sex_text(r.opt_i32(9));

    nlohmann::json address = nlohmann::json::object();
    address["street"] = text(10);
    address["building_no"] = text(11);
    address["unit"] = text(12);
    address["postal_code"] = text(13);
    address["city"] = text(14);
    address["commune"] = text(15);
    address["county"] = text(16);
    address["region"] = text(17);
    address["country"] = country_or_pl(trim_opt(r.opt_text(18)));
    data["address"] = std::move(address);

    nlohmann::json contact = nlohmann::json::object();
    contact["phone"] = text(19);
    contact["mobile"] = text(20);
    contact["email"] = text(21);
    contact["fax"] = text(22);
    contact["www"] = text(23);
    data["contact"] = std::move(contact);

    nlohmann::json consents = nlohmann::json::object();
    consents["sms"] = flag(24);
    consents["email"] = flag(25);
    consents["personal_data"] = flag(26);
    consents["rejected_personal"] = flag(27);
    consents["signed"] = flag(28);
    data["consents"] = std::move(consents);

    // Discounts stay the database's decimal text; parsing them would invent binary fractions.
    nlohmann::json discounts = nlohmann::json::object();
    discounts["goods_pct"] = text(29);
    discounts["services_pct"] = text(30);
    data["discounts"] = std::move(discounts);

    data["is_vet"] = flag(31);
    data["status"] = text(32);
    data["forget_flag"] = flag(33);
    data["created_at"] = text(34);
    data["source"] = text(35);

    // The id is kept exactly as read: it is what later exports and the animals refer to.
    std::string source_id = r.text(0);
    if (r.failed()) return fail(r.error());

    return mapped_row("customer", std::move(source_id), time_chg, false, std::move(data));
}

}  // namespace orlenta
