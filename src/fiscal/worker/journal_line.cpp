/*
 * Turns entries of the print journal into single lines of JSON and back. encode_journal_line
 * writes a line; decode_journal_bytes cuts a block of bytes at its line breaks, hands each piece
 * to decode_journal_line, keeps what can be read and reports the first damage. What follows the
 * last line break is left undecoded and judged by torn_append, which knows a cut-off line by the
 * way the encoder begins one. LegacyAttempts then gives lines without an attempt a name, and for
 * that it must see a file's lines in their order.
 */
#include "fiscal/worker/journal_line.h"

#include <algorithm>

#include "fiscal/drivers/receipt.h"
#include "util/json_doc.h"
#include "util/json_read.h"
#include "util/text.h"

namespace orlenta {

namespace {

// Every line the program writes begins so; an append cut off by a crash leaves a beginning of it.
constexpr std::string_view LINE_START = R"({"job_id":")";

// These words are what stands on disk, and both directions use this one table. Changing a word
// makes decode_journal_line refuse the lines already written with it.
constexpr std::pair<PrintStep, std::string_view> STEP_NAMES[] = {
    {PrintStep::Begun, "begun"},         {PrintStep::Printed, "printed"},
    {PrintStep::Failed, "failed"},       {PrintStep::Uncertain, "uncertain"},
    {PrintStep::Undelivered, "undelivered"}, {PrintStep::Delivered, "delivered"},
    {PrintStep::GivenUp, "given_up"},    {PrintStep::Checked, "checked"},
};

std::optional<PrintStep> step_of(std::string_view name) {
    for (const auto& [s, n] : STEP_NAMES)
        if (n == name) return s;
    return std::nullopt;
}

// A missing field, one that is no integer and a negative one all come back as nullopt, so a caller
// that needs a default adds it with value_or.
std::optional<std::uint64_t> unsigned_field(const JsonValue& object, const char* name) {
    const JsonValue* v = object.find(name);
    if (!v) return std::nullopt;
    auto n = read_json_integer(*v);
    if (!n || *n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*n);
}

// A value of another type counts as missing and is not converted: a number under "printer" leaves
// the printer unknown.
std::optional<std::string> text_field(const JsonValue& object, const char* name) {
    const JsonValue* v = object.find(name);
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
}

}  // namespace

nlohmann::ordered_json identity_json(const ProcessIdentity& p) {
    nlohmann::ordered_json j;
    j["boot"] = p.boot;
    j["pid"] = p.pid;
    j["start"] = p.start;
    return j;
}

// Never fails: a part that cannot be read stays empty or 0. The pid is held at INT64_MAX before
// the cast, so that a huge number in the file does not turn into a negative pid.
ProcessIdentity identity_of(const JsonValue& object) {
    ProcessIdentity who;
    if (auto boot = text_field(object, "boot")) who.boot = std::move(*boot);
    who.pid = static_cast<std::int64_t>(std::min<std::uint64_t>(unsigned_field(object, "pid").value_or(0), INT64_MAX));
    who.start = unsigned_field(object, "start").value_or(0);
    return who;
}

std::string_view step_name(PrintStep step) {
    for (const auto& [s, name] : STEP_NAMES)
        if (s == step) return name;
    // Reached only by a value outside the table, which holds a word for every step of the enum.
    return "begun";
}

// Optional fields are left out when unset, and the decoder gives a missing key the same unset
// value, so a line reads back as it was written.
std::string encode_journal_line(const JournalLine& l, const std::optional<Compacted>& compacted) {
    nlohmann::ordered_json j;
    // Must stay the first key: ordered_json keeps the order of insertion, and torn_append knows a
    // cut-off line by its beginning, {"job_id":".
    j["job_id"] = l.job_id;
    j["receipt_number"] = l.receipt_number;
    j["step"] = step_name(l.step);
    j["at"] = l.at;
    if (!l.body.is_null()) j["body"] = l.body;
    if (l.counter_before) j["counter_before"] = *l.counter_before;
    if (l.counter_field) j["counter_field"] = *l.counter_field;
    if (l.printer_id) j["printer"] = *l.printer_id;
    if (l.run_time) j["program_time"] = *l.run_time;
    if (l.by) j["by"] = identity_json(*l.by);
    if (!l.attempt.empty()) j["attempt"] = l.attempt;
    // A reading of 0 is not written; the decoder reads the missing key as 0 again.
    if (l.reading > 0) j["reading"] = l.reading;
    if (l.checks) j["checks"] = *l.checks;
    if (l.warning) {
        nlohmann::ordered_json w;
        w["kind"] = l.warning->kind;
        w["text"] = l.warning->text;
        j["warning"] = w;
    }
    if (l.closes) j["closes"] = l.closes->to_json();
    if (compacted) {
        nlohmann::ordered_json c;
        c["dev"] = compacted->from.dev;
        c["ino"] = compacted->from.ino;
        c["size"] = compacted->size;
        if (!compacted->earlier.empty()) {
            nlohmann::ordered_json earlier = nlohmann::ordered_json::array();
            for (const auto& e : compacted->earlier) earlier.push_back({{"dev", e.file.dev}, {"ino", e.file.ino}, {"size", e.size}});
            c["earlier"] = std::move(earlier);
        }
        j["compacted"] = c;
    }
    // An indent of -1 keeps the object on one line and JSON escapes line breaks inside strings, so
    // the only raw line break is the one added at the end, where decode_journal_bytes cuts. With
    // the replace handler, bytes that are not UTF-8 become replacement characters; the default
    // handler would throw and the step would go unwritten.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::optional<std::uint64_t> Compacted::read_of(const FileId& file) const {
    if (from == file) return size;
    for (const auto& e : earlier)
        if (e.file == file) return e.size;
    return std::nullopt;
}

// Puts this marker's own file at the head of the list and the older ones after it. If B replaced
// A, B's marker has from = A; when C replaces B, next(B) gives from = B and earlier = [A], so
// read_of still finds A. At REWRITES_NAMED entries the oldest drop out.
Compacted Compacted::next(const FileId& file, std::uint64_t read) const {
    Compacted out{file, read, {}};
    out.earlier.push_back({from, size});
    for (const auto& e : earlier) {
        if (out.earlier.size() >= REWRITES_NAMED) break;
        out.earlier.push_back(e);
    }
    return out;
}

std::vector<JournalLine> lines_closing(const ClosedAttempts& closed, std::int64_t at, std::int64_t run_time) {
    std::vector<JournalLine> out;
    if (closed.empty()) return out;
    // The set gets half the line limit, 32768 of 65536 bytes, which leaves the other half for the
    // remaining keys of the line. The job and the attempt stay empty, and an empty set gives no
    // lines at all.
    for (auto& piece : closed.pieces(JOURNAL_LINE_LIMIT / 2)) {
        JournalLine l;
        l.step = PrintStep::Delivered;
        l.at = at;
        l.run_time = run_time;
        l.closes = std::move(piece);
        out.push_back(std::move(l));
    }
    return out;
}

// Only a few things make a line unreadable: text that is no JSON object, a missing or non-text
// job_id or step, an unknown step, and a "closes" that cannot be read. Any other field that does
// not fit is left at its default and the line still counts.
Result<DecodedLine> decode_journal_line(std::string_view text) {
    // The causes are the staff's to read, in the damage's warning: said in their words, never
    // quoting the line, whose bytes may be anything.
    auto value = parse_json(text);
    if (!value) return fail(std::string("to nie jest poprawny tekst JSON"));
    if (!value->is_object()) return fail(std::string("to nie jest obiekt JSON"));
    DecodedLine out;
    const JsonValue* job = value->find("job_id");
    if (!job) return fail(std::string("brak pola job_id"));
    if (!job->is_string()) return fail(std::string("pole job_id nie jest tekstem"));
    out.line.job_id = job->as_string();
    const JsonValue* step = value->find("step");
    if (!step) return fail(std::string("brak pola step"));
    if (!step->is_string()) return fail(std::string("pole step nie jest tekstem"));
    auto known = step_of(step->as_string());
    if (!known) return fail(std::string("pole step nie nazywa zadnego kroku wydruku"));
    out.line.step = *known;
    if (auto n = text_field(*value, "receipt_number")) out.line.receipt_number = std::move(*n);
    if (const JsonValue* at = value->find("at")) {
        // A date that is negative or no integer leaves at_known false, which tells it apart from a
        // date of 0 that was really written.
        if (auto v = read_json_integer(*at); v && *v >= 0) {
            out.line.at = *v;
            out.at_known = true;
        }
    }
    if (const JsonValue* body = value->find("body")) out.line.body = body->to_json();
    out.line.counter_before = text_field(*value, "counter_before");
    out.line.counter_field = text_field(*value, "counter_field");
    out.line.printer_id = text_field(*value, "printer");
    if (auto run = unsigned_field(*value, "program_time")) {
        // Beyond any signed sum: the clock that reads it decides how far it is believed.
        out.line.run_time = static_cast<std::int64_t>(std::min<std::uint64_t>(*run, INT64_MAX / 4));
        // Set also when the time was held at the ceiling: the flag says that a number was there,
        // not that it is believable.
        out.run_known = true;
    }
    if (const JsonValue* by = value->find("by"); by && by->is_object()) out.line.by = identity_of(*by);
    if (auto attempt = text_field(*value, "attempt")) out.line.attempt = std::move(*attempt);
    out.line.reading = unsigned_field(*value, "reading").value_or(0);
    out.line.checks = text_field(*value, "checks");
    if (const JsonValue* w = value->find("warning"); w && w->is_object()) {
        auto kind = text_field(*w, "kind");
        auto said = text_field(*w, "text");
        // Taken only with both its parts; half a warning is dropped and the rest of the line
        // stays.
        if (kind && said) out.line.warning = JobWarning{std::move(*kind), std::move(*said)};
    }
    if (const JsonValue* c = value->find("closes")) {
        auto closed = ClosedAttempts::from_json(*c);
        // Unlike the other optional fields, this one fails the whole line, so a set of closed
        // attempts that cannot be read shows up as damage and does not vanish silently.
        if (!closed) return fail(closed.error());
        out.line.closes = std::move(*closed);
    }
    if (const JsonValue* c = value->find("compacted"); c && c->is_object()) {
        auto dev = unsigned_field(*c, "dev");
        auto ino = unsigned_field(*c, "ino");
        auto size = unsigned_field(*c, "size");
        // The marker needs all three numbers: without the size nobody could tell how much of the
        // replaced file was carried over.
        if (dev && ino && size) {
            out.compacted = Compacted{{*dev, *ino}, *size, {}};
            // An entry that cannot be read names no file: a copy that read only that one takes the
            // file for another, which is damage, never a loss.
            if (const JsonValue* earlier = c->find("earlier"); earlier && earlier->is_array())
                for (const JsonValue& e : earlier->items()) {
                    if (out.compacted->earlier.size() >= REWRITES_NAMED) break;
                    if (!e.is_object()) continue;
                    auto edev = unsigned_field(e, "dev");
                    auto eino = unsigned_field(e, "ino");
                    auto esize = unsigned_field(e, "size");
                    if (edev && eino && esize) out.compacted->earlier.push_back({{*edev, *eino}, *esize});
                }
        }
    }
    return out;
}

namespace {

// The steps that end a print under way. Reports to the service and a person's check come after the
// end and change nothing about it.
bool is_outcome(PrintStep step) {
    return step == PrintStep::Printed || step == PrintStep::Failed || step == PrintStep::Uncertain;
}

// A begun line's attempt as an earlier version wrote it: its process and its date tell it apart,
// and the same line in another file gets the same name.
std::string legacy_attempt_of(const JournalLine& l) {
    // With pid 41, start 900, a boot id beginning ab12cd34 and the date 1700 the name is
    // "legacy-41-900-ab12cd34@1700"; without a process it is "legacy@1700".
    std::string name = "legacy";
    if (l.by) name += "-" + std::to_string(l.by->pid) + "-" + std::to_string(l.by->start) + "-" + l.by->boot.substr(0, 8);
    return name + "@" + std::to_string(l.at);
}

}  // namespace

// Works in two parts: first a line without an attempt gets one from the job's story so far, then
// the line, named now or before, moves that story on. Lines given out of order would therefore
// take the wrong names.
void LegacyAttempts::name(JournalLine& l) {
    if (l.closes) return;
    Story& s = jobs_[l.job_id];
    if (l.attempt.empty()) {
        if (l.step == PrintStep::Begun) {
            // A process missing on either side counts as the same one, since nothing then shows
            // that another process began a new print.
            if (s.under_way && (!s.by || !l.by || *s.by == *l.by)) {
                // The process whose print is under way read its counter again.
                l.attempt = s.current;
                l.reading = ++s.reading;
            } else {
                std::string name = legacy_attempt_of(l);
                // Two begun lines of a job can share process and date. The first keeps the plain
                // name, the second gets "#2", the third "#3", so each attempt keeps a name of its
                // own.
                if (const int before = s.made[name]++; before > 0) name += "#" + std::to_string(before + 1);
                l.attempt = name;
            }
        } else if (l.step == PrintStep::Checked && !s.warned_kind.empty()) {
            l.attempt = s.warned_attempt;
            l.checks = s.warned_kind;
        } else {
            // A check with no warning before it lands here too and goes to the current attempt.
            l.attempt = s.current.empty() ? UNNAMED_ATTEMPT : s.current;
        }
    }
    // A new attempt starts the job's story afresh, its process and reading included. A begun line
    // of the current attempt is a repeated reading and can only raise the count.
    if (l.step == PrintStep::Begun && l.attempt != s.current) {
        s.current = l.attempt;
        s.under_way = true;
        s.by = l.by;
        s.reading = l.reading;
    } else if (l.step == PrintStep::Begun) {
        s.reading = std::max(s.reading, l.reading);
    }
    // An outcome of another attempt leaves the current print under way.
    if (is_outcome(l.step) && l.attempt == s.current) s.under_way = false;
    if (l.warning) {
        s.warned_attempt = l.attempt;
        s.warned_kind = l.warning->kind;
    }
}

bool torn_append(std::string_view tail) {
    // A tail over the limit or with a zero byte in it is no beginning of a line the encoder wrote,
    // as JSON escapes control characters.
    if (tail.size() > JOURNAL_LINE_LIMIT || tail.find('\0') != std::string_view::npos) return false;
    // Compares only as much as there is: the tail {"job matches on its 5 bytes, a longer one must
    // match on all 11 of LINE_START. An empty tail passes, so a file that ends with a line break
    // is whole.
    const std::size_t n = std::min(tail.size(), LINE_START.size());
    return tail.substr(0, n) == LINE_START.substr(0, n);
}

DecodedBytes decode_journal_bytes(std::string_view bytes, std::size_t first_line) {
    DecodedBytes out;
    std::size_t pos = 0;
    // The number goes up for unreadable lines too, so the damage names the line's true place in
    // the file.
    for (std::size_t number = first_line;; ++number) {
        const std::size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos) break;
        auto line = decode_journal_line(bytes.substr(pos, end - pos));
        if (line) {
            out.lines.push_back(std::move(*line));
        } else if (!out.damage) {
            std::string cause = utf8_lossy(line.error());
            if (cause.size() > 200) cause = cause.substr(0, 200) + "...";
            out.damage = "wiersz " + std::to_string(number) + " nie jest wpisem dziennika (" + cause + ")";
        }
        pos = end + 1;
        // Moves past unreadable lines as well: it marks where whole lines end, not where good ones
        // do. With 100 bytes and the last line break at index 79 it is 80, and the 20 bytes after
        // it are the tail.
        out.whole_end = pos;
    }
    // The tail is looked at only when no line was damaged, as the first damage found is the one
    // that is kept.
    if (!out.damage && !torn_append(bytes.substr(pos)))
        out.damage = "plik konczy sie " + std::to_string(bytes.size() - pos) + " bajtami, ktore nie sa urwanym wpisem";
    return out;
}

}  // namespace orlenta
