#include "fiscal/worker/printing_thread.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "fiscal/worker/fiscal_state.h"

namespace orlenta {

namespace {

struct Change {
    std::function<Status()> run;
    std::optional<Status> answer;
};

struct Inbox {
    std::mutex mu;
    std::condition_variable answered;
    std::deque<std::shared_ptr<Change>> waiting;
    bool thread_runs = false;
};

Inbox& INBOX() {
    // Never destroyed: a page's task may still wait on it when the process ends.
    static auto* inbox = new Inbox;
    return *inbox;
}

}  // namespace

void serve_printing_thread_changes() {
    auto& in = INBOX();
    for (;;) {
        std::shared_ptr<Change> change;
        {
            std::lock_guard lock(in.mu);
            if (in.waiting.empty()) return;
            change = std::move(in.waiting.front());
            in.waiting.pop_front();
        }
        Status answer;
        try {
            answer = change->run();
        } catch (const std::exception& e) {
            answer = fail(std::string(e.what()));
        } catch (...) {
            answer = fail(std::string("nieznany blad"));
        }
        {
            std::lock_guard lock(in.mu);
            change->answer = std::move(answer);
        }
        in.answered.notify_all();
    }
}

Status on_printing_thread(const std::function<Status()>& run) {
    auto& in = INBOX();
    auto change = std::make_shared<Change>();
    change->run = run;
    {
        std::lock_guard lock(in.mu);
        in.waiting.push_back(change);
    }
    wake_job_loop();
    std::unique_lock lock(in.mu);
    while (!change->answer) {
        if (in.thread_runs) {
            in.answered.wait(lock);
            continue;
        }
        // No job thread yet: nothing prints while the printer lock is held here.
        lock.unlock();
        {
            std::lock_guard printer(PRINTER_LOCK());
            serve_printing_thread_changes();
        }
        lock.lock();
    }
    return *change->answer;
}

void note_printing_thread_runs(bool runs) {
    auto& in = INBOX();
    {
        std::lock_guard lock(in.mu);
        in.thread_runs = runs;
    }
    // A caller waiting for a thread that stopped serves its change itself.
    in.answered.notify_all();
}

}  // namespace orlenta
