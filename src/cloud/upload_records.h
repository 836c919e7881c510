#pragma once
// Record lines in the form a chunk carries them: the value parsed from the line, written compact
// with object keys in byte order (of a key given twice the last one counts), integers as they
// were and every other number as a double.
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_doc.h"
#include "util/result.h"

namespace orlenta {

// The value as a tree in that form (objects of nlohmann::json keep their keys in byte order).
nlohmann::json sorted_json(const JsonValue& v);

// The records of one chunk in their wire form, joined by commas, and how many there are.
struct ChunkRecords {
    std::string text;
    std::size_t count = 0;

    bool empty() const { return count == 0; }
    void clear() {
        text.clear();
        count = 0;
    }
};

// Turns lines into chunk records in one pass over each line, without building a tree: the text
// goes straight into the chunk and only objects whose keys are out of order are rewritten.
// Keeps its work space from line to line; one per thread.
class RecordWriter {
public:
    // Adds the line's value to the chunk, or gives the JSON reader's message (parse_json's) and
    // leaves the chunk as it was.
    Status add(std::string_view line, ChunkRecords& chunk);

private:
    struct Frame {
        std::size_t start;        // where its '{' or '[' stands in the output
        std::size_t member_base;  // its first entry in members_
        std::size_t key_base;     // where its keys start in keys_
        bool object;
        bool first = true;
        bool in_order = true;  // keys so far strictly ascending, so the text is already final
    };
    struct Member {
        std::size_t key_at, key_len;    // the key as parsed, in keys_
        std::size_t text_at, text_len;  // `"key":value` in the output
    };
    class Sax;

    std::vector<Frame> frames_;
    std::vector<Member> members_;
    std::string keys_;
    std::string reorder_;
    std::vector<std::size_t> order_;
};

}  // namespace orlenta
