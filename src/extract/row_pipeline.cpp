#include "extract/row_pipeline.h"

#include <exception>
#include <optional>
#include <vector>

#include "util/handoff.h"
#include "util/threads.h"

namespace orlenta {

namespace {

// The fetching thread waits once this many rows or bytes wait for the consumer, so memory stays
// bounded whatever the table holds (a row may carry a photo of megabytes).
constexpr std::size_t MAX_ROWS = 128;
constexpr std::size_t MAX_BYTES = 8 * MIB;
// An idle consumer is woken once this many rows (or bytes) are there, not for every row: waking
// a thread costs the fetching thread a system call, as much as fetching a short row.
constexpr std::size_t WAKE_ROWS = 32;
constexpr std::size_t WAKE_BYTES = 256 * 1024;
// Rows handed back for reuse keep their strings' room; a row that grew large is not kept.
constexpr std::size_t REUSE_MAX_BYTES = 64 * 1024;

std::size_t row_bytes(const DbRow& row) {
    std::size_t n = sizeof(DbRow) + row.values.capacity() * sizeof(DbValue);
    for (const auto& v : row.values) n += v.text.capacity();
    return n;
}

struct RowBytes {
    std::size_t operator()(const DbRow& row) const { return row_bytes(row); }
};

// The rows between the two threads, and the rows handed back for the cursor to reuse.
using RowQueue = Handoff<DbRow, RowBytes>;

constexpr HandoffLimits ROW_QUEUE_LIMITS{.max_items = MAX_ROWS,
                                         .max_bytes = MAX_BYTES,
                                         .wake_items = WAKE_ROWS,
                                         .wake_bytes = WAKE_BYTES,
                                         .reuse_items = MAX_ROWS,
                                         .reuse_max_bytes = REUSE_MAX_BYTES};

}  // namespace

Status consume_rows(DbConnection& conn, std::string_view sql, std::span<const std::string> params,
                    const RowConsumer& consume) {
    auto cur = conn.query(sql, params);
    if (!cur) return fail(cur.error().text());

    RowQueue queue(ROW_QUEUE_LIMITS);
    std::optional<std::string> consume_error;
    std::exception_ptr consume_exception;
    JoinedThread consumer("export-write", [&] {
        try {
            std::vector<DbRow> batch;
            while (queue.take(batch)) {
                for (const DbRow& row : batch) {
                    if (auto st = consume(row); !st) {
                        consume_error = std::move(st.error());
                        queue.stop();
                        return;
                    }
                }
            }
        } catch (...) {
            consume_exception = std::current_exception();
            queue.stop();
        }
    });

    // Whatever ends the fetching, the consumer is told and joined before anything leaves here:
    // it uses the caller's objects.
    std::optional<std::string> fetch_error;
    std::exception_ptr fetch_exception;
    try {
        DbRow row;
        for (;;) {
            auto got = cur->next_into(row);
            if (!got) {
                fetch_error = got.error().text();
                break;
            }
            if (!*got || !queue.put(row)) break;
        }
    } catch (...) {
        fetch_exception = std::current_exception();
    }
    queue.finish();
    consumer.join();

    // The consumer only ever saw rows fetched before the fetching failed, so its failure came first.
    if (consume_exception) std::rethrow_exception(consume_exception);
    if (consume_error) return fail(std::move(*consume_error));
    if (fetch_exception) std::rethrow_exception(fetch_exception);
    if (fetch_error) return fail(std::move(*fetch_error));
    return {};
}

}  // namespace orlenta
