// Threads with a chosen stack size, on POSIX threads.
#include <pthread.h>

#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "util/threads.h"

namespace orlenta {

namespace {

// What a new thread needs, packed behind the single pointer that pthread_create passes on.
struct Start {
    std::string name;
    std::function<void()> body;
};

void* trampoline(void* arg) {
    // The new thread owns the Start from here on and frees it when the body returns.
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    if (!start->name.empty()) set_current_thread_name(start->name);
    start->body();
    return nullptr;
}

// A stack size of 0 keeps the system's default. `error`, when given, receives the error number of
// a failure.
Result<pthread_t> start_thread(std::size_t stack_size, const std::string& name, std::function<void()> body,
                               int* error = nullptr) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) {
        if (error) *error = rc;
        return fail(std::strerror(rc));
    }
    // A stack size the system refuses leaves rc non-zero; creation is then skipped and the failure
    // takes the common path below.
    int rc = stack_size > 0 ? pthread_attr_setstacksize(&attr, stack_size) : 0;
    pthread_t tid{};
    auto* start = new Start{name, std::move(body)};
    if (rc == 0) rc = pthread_create(&tid, &attr, trampoline, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread was started, so trampoline never took ownership and the Start must be freed
        // here.
        delete start;
        if (error) *error = rc;
        return fail(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
    }
    return tid;
}

}  // namespace

Status spawn_detached(std::size_t stack_size, const std::string& name, std::function<void()> body) {
    auto tid = start_thread(stack_size, name, std::move(body));
    if (!tid) return fail(tid.error());
    // Nobody will join this thread, so the system reclaims its resources as soon as it ends.
    pthread_detach(*tid);
    return {};
}

Status run_joined(std::size_t stack_size, const std::string& name, const std::function<void()>& body) {
    auto tid = start_thread(stack_size, name, body);
    if (!tid) return fail(tid.error());
    // Because the caller waits here, body may refer to the caller's local variables.
    pthread_join(*tid, nullptr);
    return {};
}

static_assert(sizeof(pthread_t) <= sizeof(unsigned long), "a thread id fits JoinedThread's field");

JoinedThread::JoinedThread(const std::string& name, std::function<void()> body) {
    int error = 0;
    // The number is asked for separately because the Result carries only text, and
    // std::system_error needs the code.
    auto tid = start_thread(0, name, std::move(body), &error);
    // As std::thread reports it.
    if (!tid) throw std::system_error(error, std::generic_category());
    tid_ = *tid;
    running_ = true;
}

JoinedThread::JoinedThread(JoinedThread&& other) noexcept
    : tid_(other.tid_), running_(std::exchange(other.running_, false)) {}

JoinedThread& JoinedThread::operator=(JoinedThread&& other) noexcept {
    if (this != &other) {
        // The thread held so far is joined before its id is overwritten, so assigning can block
        // until that thread ends.
        join();
        tid_ = other.tid_;
        running_ = std::exchange(other.running_, false);
    }
    return *this;
}

void JoinedThread::join() {
    if (!running_) return;
    pthread_join(static_cast<pthread_t>(tid_), nullptr);
    // An id may be joined only once; clearing the flag makes a later join, the destructor's
    // included, do nothing.
    running_ = false;
}

void set_current_thread_name(const std::string& name) {
    // Linux rejects a longer name outright instead of shortening it, hence the cut to 15 bytes
    // plus the terminating zero.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace orlenta
