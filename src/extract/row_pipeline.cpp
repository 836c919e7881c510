#include "extract/row_pipeline.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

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

// The rows between the two threads, and the rows handed back for the cursor to reuse.
class RowQueue {
public:
    // Fetching side: moves the row in and leaves a reused one (or an empty one) in its place.
    // False once the consumer has stopped: the fetching ends.
    bool push(DbRow& row) {
        const std::size_t bytes = row_bytes(row);
        std::unique_lock lock(mu_);
        while (!stopped_ && !rows_.empty() && (rows_.size() >= MAX_ROWS || bytes_ >= MAX_BYTES)) {
            fetcher_waits_ = true;
            room_.wait(lock);
            fetcher_waits_ = false;
        }
        if (stopped_) return false;
        rows_.push_back(std::move(row));
        bytes_ += bytes;
        if (!spare_.empty()) {
            row = std::move(spare_.back());
            spare_.pop_back();
        } else {
            row = DbRow{};
        }
        if (consumer_waits_ && (rows_.size() >= WAKE_ROWS || bytes_ >= WAKE_BYTES)) ready_.notify_one();
        return true;
    }

    // Fetching side: no more rows come.
    void finish() {
        std::lock_guard lock(mu_);
        finished_ = true;
        ready_.notify_one();
    }

    // Consuming side: takes every waiting row (after handing back the previous batch); false
    // once the fetching side has finished and nothing is left.
    bool take(std::vector<DbRow>& batch) {
        std::unique_lock lock(mu_);
        for (auto& row : batch)
            if (spare_.size() < MAX_ROWS && row_bytes(row) <= REUSE_MAX_BYTES) spare_.push_back(std::move(row));
        batch.clear();
        while (!finished_ && rows_.size() < WAKE_ROWS && bytes_ < WAKE_BYTES) {
            consumer_waits_ = true;
            ready_.wait(lock);
            consumer_waits_ = false;
        }
        if (rows_.empty()) return false;
        batch.swap(rows_);
        bytes_ = 0;
        if (fetcher_waits_) room_.notify_one();
        return true;
    }

    // Consuming side: it has stopped (a failure); the fetching side stops at its next row.
    void stop() {
        std::lock_guard lock(mu_);
        stopped_ = true;
        room_.notify_one();
    }

private:
    std::mutex mu_;
    std::condition_variable room_, ready_;
    std::vector<DbRow> rows_, spare_;
    std::size_t bytes_ = 0;
    bool finished_ = false, stopped_ = false;
    bool fetcher_waits_ = false, consumer_waits_ = false;
};

}  // namespace

Status consume_rows(DbConnection& conn, std::string_view sql, std::span<const std::string> params,
                    const RowConsumer& consume) {
    auto cur = conn.query(sql, params);
    if (!cur) return fail(cur.error().text());

    RowQueue queue;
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
            if (!*got || !queue.push(row)) break;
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
