/*
 * Holds the state that the job loop shares with the rest of the process: the status shown, the
 * wake-up flag, the time of the last print and the gate that lets a receipt finish before exit.
 * Each cell is a local static behind a function, built on first use. wake_job_loop raises the flag
 * that wait_for_jobs takes down, and change_fiscal_status edits the status and sends it out. A
 * ReceiptInProgress marks the gate for its lifetime; finish_receipts_before_exit shuts the gate
 * and waits for that mark to go.
 */
#include "fiscal/worker/fiscal_state.h"

namespace orlenta {

// The answer of fiscal_status_snapshot when the cell is broken: state and message are empty
// whatever a fresh FiscalStatus starts with.
FiscalStatus empty_fiscal_status() {
    FiscalStatus s;
    s.state.clear();
    s.message.clear();
    return s;
}

nlohmann::ordered_json fiscal_status_json(const FiscalStatus& s) {
    nlohmann::ordered_json j;
    j["state"] = s.state;
    j["message"] = s.message;
    j["printed_total"] = s.printed_total;
    j["failed_total"] = s.failed_total;
    // An absent value is written as null, not left out, so the object has the same keys every
    // time.
    j["last_number"] = s.last_number ? nlohmann::ordered_json(*s.last_number) : nlohmann::ordered_json(nullptr);
    j["last_error"] = s.last_error ? nlohmann::ordered_json(*s.last_error) : nlohmann::ordered_json(nullptr);
    j["socket"] = s.socket;
    j["last_trace"] = s.last_trace;
    j["warnings"] = fiscal_warnings_json(s.warnings);
    return j;
}

nlohmann::ordered_json fiscal_warnings_json(const std::vector<FiscalWarning>& warnings) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& w : warnings) {
        nlohmann::ordered_json j;
        j["id"] = w.id;
        j["receipt_number"] = w.receipt_number ? nlohmann::ordered_json(*w.receipt_number) : nlohmann::ordered_json(nullptr);
        j["text"] = w.text;
        list.push_back(std::move(j));
    }
    return list;
}

std::mutex& PRINTER_LOCK() {
    static std::mutex m;
    return m;
}

std::atomic<bool>& UPDATE_IN_PROGRESS() {
    static std::atomic<bool> flag{false};
    return flag;
}

Guarded<std::optional<MonoTime>>& LAST_PRINT_AT() {
    static Guarded<std::optional<MonoTime>> cell;
    return cell;
}

Guarded<FiscalStatus>& FISCAL_STATUS() {
    static Guarded<FiscalStatus> cell;
    return cell;
}

JobsPendingCell& JOBS_PENDING() {
    static JobsPendingCell cell;
    return cell;
}

void mark_print_activity(MonoTime now) {
    Guarded<std::optional<MonoTime>>::Lock lock(LAST_PRINT_AT());
    if (lock.broken()) return;
    lock.state() = now;
}

void wake_job_loop() {
    auto& cell = JOBS_PENDING();
    {
        // The flag keeps a wake-up that comes while nobody waits: the next wait_for_jobs finds it
        // set and returns at once. The lock is let go before the notify, so the woken thread need
        // not wait for it. With a broken cell the notify still goes out and ends the plain wait.
        Guarded<bool>::Lock lock(cell.pending);
        if (!lock.broken()) lock.state() = true;
    }
    cell.cv.notify_all();
}

bool wait_for_jobs(std::chrono::steady_clock::duration limit) {
    auto& cell = JOBS_PENDING();
    Guarded<bool>::Lock lock(cell.pending);
    // A fixed point in time, so wake-ups without cause do not stretch the wait beyond `limit`.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool woken = false;
    if (lock.broken()) {
        // The flag cannot be trusted: the first wake-up ends the wait.
        cell.cv.wait_until(lock.unique(), deadline);
        return false;
    }
    // True when the flag was set, false when the time ran out. Several wake-ups before the wait
    // count as one: three calls of wake_job_loop give one true, and the next call waits again.
    woken = cell.cv.wait_until(lock.unique(), deadline, [&] { return lock.state(); });
    lock.state() = false;
    return woken;
}

void emit_fiscal_status(AppHandle& app, const FiscalStatus& status) {
    // A status event that cannot be sent is dropped: no exception reaches the caller, whose change
    // to the status stands.
    try {
        app.emit("fiscal:status", fiscal_status_json(status));
    } catch (...) {
    }
}

void change_fiscal_status(AppHandle& app, const std::function<void(FiscalStatus&)>& change) {
    Guarded<FiscalStatus>::Lock lock(FISCAL_STATUS());
    if (lock.broken()) return;
    change(lock.state());
    // Sent with the lock still held, so events leave in the order of the changes. Neither `change`
    // nor a listener that runs within emit may use the status cell again.
    const FiscalStatus copy = lock.state();
    emit_fiscal_status(app, copy);
}

FiscalStatus fiscal_status_snapshot() {
    Guarded<FiscalStatus>::Lock lock(FISCAL_STATUS());
    if (lock.broken()) return empty_fiscal_status();
    return lock.state();
}

namespace {

// `printing` is a flag, not a count, so receipts must not overlap: the end of one would clear the
// mark of the other.
struct ReceiptGate {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    bool printing = false;
};

ReceiptGate& RECEIPT_GATE() {
    // Never destroyed: the process ends while the job thread may still hold it.
    static auto* gate = new ReceiptGate;
    return *gate;
}

}  // namespace

ReceiptInProgress::ReceiptInProgress() {
    auto& g = RECEIPT_GATE();
    std::lock_guard lock(g.mu);
    // The test and the mark are made under one lock, so finish_receipts_before_exit either sees
    // this receipt and waits, or has stopped it before it began. Once stopped, begun_ is not set
    // and the destructor leaves the gate alone.
    if (g.stopped) return;
    g.printing = true;
    begun_ = true;
}

ReceiptInProgress::~ReceiptInProgress() {
    if (!begun_) return;
    auto& g = RECEIPT_GATE();
    {
        std::lock_guard lock(g.mu);
        g.printing = false;
    }
    g.cv.notify_all();
}

void finish_receipts_before_exit() {
    auto& g = RECEIPT_GATE();
    std::unique_lock lock(g.mu);
    // Set before the wait, so no new receipt can begin during it. The wait has no time limit, and
    // a thread that itself holds a begun ReceiptInProgress would wait here for ever.
    g.stopped = true;
    g.cv.wait(lock, [&] { return !g.printing; });
}

bool receipts_stopped() {
    auto& g = RECEIPT_GATE();
    std::lock_guard lock(g.mu);
    return g.stopped;
}

// Puts the cells back one after another, never holding two locks at once, and clears each broken
// mark under that cell's lock. `printing` is left alone, as it belongs to the ReceiptInProgress
// that set it.
void reset_fiscal_state() {
    UPDATE_IN_PROGRESS() = false;
    {
        auto& g = RECEIPT_GATE();
        std::lock_guard lock(g.mu);
        g.stopped = false;
    }
    {
        Guarded<std::optional<MonoTime>>::Lock lock(LAST_PRINT_AT());
        LAST_PRINT_AT().broken = false;
        lock.state().reset();
    }
    {
        Guarded<FiscalStatus>::Lock lock(FISCAL_STATUS());
        FISCAL_STATUS().broken = false;
        lock.state() = FiscalStatus{};
    }
    {
        Guarded<bool>::Lock lock(JOBS_PENDING().pending);
        JOBS_PENDING().pending.broken = false;
        lock.state() = false;
    }
}

}  // namespace orlenta
