#pragma once
// The small rules that every mapper applies to column values. Pure functions; none can fail.
#include <optional>
#include <string>
#include <string_view>

namespace orlenta {

using OptText = std::optional<std::string>;

OptText trim_opt(const OptText& text);
OptText trim_timestamp(const OptText& text);
OptText changed_at_text(const OptText& text);
OptText join_date_time(const OptText& date, const OptText& time);
std::optional<bool> parse_flag(const OptText& text);
std::string join_with_dash(const OptText& first, const OptText& second);
std::string safe_file_stem(std::string_view text);
std::string file_extension(std::string_view path);

// Folds a row's candidate into the step's running mark: the byte-wise larger text stays.
void keep_max_mark(OptText& mark, OptText candidate);

}  // namespace orlenta
