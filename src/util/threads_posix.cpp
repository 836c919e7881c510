// Threads with a chosen stack size, on POSIX threads.
#include <pthread.h>

#include <cstring>
#include <memory>

#include "util/threads.h"

namespace orlenta {

namespace {

struct Start {
    std::string name;
    std::function<void()> body;
};

void* trampoline(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    if (!start->name.empty()) set_current_thread_name(start->name);
    start->body();
    return nullptr;
}

Result<pthread_t> start_thread(std::size_t stack_size, const std::string& name, std::function<void()> body) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return fail(std::strerror(rc));
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    pthread_t tid{};
    auto* start = new Start{name, std::move(body)};
    if (rc == 0) rc = pthread_create(&tid, &attr, trampoline, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return fail(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
    }
    return tid;
}

}  // namespace

Status spawn_detached(std::size_t stack_size, const std::string& name, std::function<void()> body) {
    auto tid = start_thread(stack_size, name, std::move(body));
    if (!tid) return fail(tid.error());
    pthread_detach(*tid);
    return {};
}

Status run_joined(std::size_t stack_size, const std::string& name, const std::function<void()>& body) {
    auto tid = start_thread(stack_size, name, body);
    if (!tid) return fail(tid.error());
    pthread_join(*tid, nullptr);
    return {};
}

void set_current_thread_name(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace orlenta
