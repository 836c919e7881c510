#pragma once
// One page command call as the shell hands it over, and the reading of its arguments.
#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "host/app_handle.h"
#include "util/json_doc.h"
#include "util/result.h"

namespace orlenta {

// Answers the page's pending call once: success with a JSON value, or failure with a JSON value
// (this program's failures are always one JSON string).
class ReplyHandle {
public:
    using Sink = std::function<void(bool ok, std::string json_text)>;

    ReplyHandle() = default;
    explicit ReplyHandle(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}

    void ok(const nlohmann::ordered_json& value) const { send(true, page_json_text(value)); }
    void err(const std::string& text) const { send(false, page_json_text(text)); }
    void answer(const Result<nlohmann::ordered_json>& r) const { r ? ok(*r) : err(r.error()); }

private:
    void send(bool ok, std::string text) const {
        if (!sink_ || used_->exchange(true)) return;
        (*sink_)(ok, std::move(text));
    }
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<std::atomic<bool>> used_ = std::make_shared<std::atomic<bool>>(false);
};

struct Invocation {
    std::string name;
    JsonValue args;  // a JSON object of named arguments
    ReplyHandle reply;
    std::string window_label;
    AppHandlePtr app;
    // Why the page's arguments could not be read at all (they are then null); every argument the
    // command asks for fails with this text rather than as missing.
    std::string args_error = {};
};

// The invocation's arguments read from the text the page sent.
void set_args(Invocation& inv, std::string_view args_text);

// The shell's argument error.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view message);

// Reads the argument `key` with a record reader; a missing key or a refused value gives the
// shell's argument error naming the key and the command.
template <class Reader>
auto read_arg(const Invocation& inv, std::string_view key, Reader reader) -> decltype(reader(inv.args)) {
    if (!inv.args_error.empty()) return fail(invalid_args(inv.name, key, inv.args_error));
    const JsonValue* v = inv.args.is_object() ? inv.args.find(key) : nullptr;
    if (!v)
        return fail(invalid_args(inv.name, key,
                                 "command " + inv.name + " missing required key " + std::string(key)));
    auto r = reader(*v);
    if (!r) return fail(invalid_args(inv.name, key, r.error()));
    return r;
}

}  // namespace orlenta
