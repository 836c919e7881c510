#pragma once
// The print attempts a start's rewrite of the record left out: refusals that the job's last
// refusal tells no less than, and every attempt of a job that left the record. What a merge needs
// of them is that they are over: an older copy of the record that still holds one of them (a print
// begun, its refusal not written yet) must not bring it back unfinished. That an attempt is over
// stays true, so the set only grows, and the union of what any sources say is the set: no order of
// sources changes it.
//
// An attempt's name is its process's prefix and a count that the process never gives twice. A
// process puts the first line of its attempts on record in the order it names them, so a count
// below the highest one on record that the record does not hold was never written and never will
// be. A rewrite therefore closes, of each process, every count up to the highest it read but the
// ones it keeps: the set grows with the processes that ever printed, not with the jobs. Names of
// another form (the prints of an earlier version) are kept one by one.
//
// On a line the set carries a sum of itself: a garbled set is no line of the record. A set said
// wrong would hide a print, where a garbled line of a print only says less of it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_doc.h"
#include "util/result.h"

namespace orlenta {

class ClosedAttempts {
public:
    // An attempt name of this program's own form: its process's prefix (sixteen hex digits) and
    // its count.
    static std::optional<std::pair<std::string, std::uint64_t>> split_name(std::string_view attempt);

    bool closes(std::string_view attempt) const;
    // Closes one attempt. A job's own names (the refusals with no print begun, the lines of an
    // earlier version that no print names) stand for no single print and are never closed.
    void close(const std::string& attempt);
    // Closes every count of `prefix` from 1 to `highest`, but those in `kept`.
    void close_counts(const std::string& prefix, std::uint64_t highest, const std::set<std::uint64_t>& kept);
    // Adds what the other closes; answers whether that closed anything more.
    bool join(const ClosedAttempts& other);
    bool empty() const { return ranges_.empty() && names_.empty(); }
    bool operator==(const ClosedAttempts&) const = default;

    // The set in pieces whose text is at most about `bytes` long each, so that a line stays short.
    std::vector<ClosedAttempts> pieces(std::size_t bytes) const;

    // {"ranges":{prefix:"1-5,7"},"names":[...],"sum":"<hex>"}
    nlohmann::ordered_json to_json() const;
    // Refuses a set that is not one this program writes, or whose sum differs.
    static Result<ClosedAttempts> from_json(const JsonValue& v);

private:
    // The set without its sum, in one order whatever built it: what the sum is taken over.
    nlohmann::ordered_json body() const;
    // prefix -> first count of a range -> its last
    std::map<std::string, std::map<std::uint64_t, std::uint64_t>> ranges_;
    std::set<std::string> names_;
};

}  // namespace orlenta
