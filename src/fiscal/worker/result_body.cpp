/*
 * Turns a printer's outcome into the JSON body of a job's report and builds job warnings, with
 * both texts cut by the same character limit.
 */
#include "fiscal/worker/result_body.h"

namespace orlenta {

namespace {

// The first `limit` characters of a UTF-8 text (a continuation byte belongs to the character
// before it).
std::string first_chars(const std::string& text, std::size_t limit) {
    // Cuts only where a character starts. With limit 1, "aé" (bytes 61 C3 A9) is cut at index 1,
    // before C3, so no character is split.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;
        if (chars == limit) return text.substr(0, i);
        ++chars;
    }
    return text;
}

}  // namespace

JobWarning job_warning(const char* kind, const std::string& text) { return JobWarning{kind, first_chars(text, 500)}; }

nlohmann::ordered_json job_result_body(const JobOutcome& outcome) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    if (outcome) {
        body["fiscalNumber"] = outcome->number ? nlohmann::ordered_json(*outcome->number) : nlohmann::ordered_json(nullptr);
        body["outcome"] = "printed";
    } else {
        body["error"] = first_chars(outcome.error(), 500);
        body["outcome"] = "failed";
    }
    return body;
}

}  // namespace orlenta
