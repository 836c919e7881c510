#include "fiscal/push/push_channel.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>

#include "cloud/api_client.h"
#include "cloud/stored.h"
#include "fiscal/worker/fiscal_config.h"
#include "fiscal/worker/fiscal_state.h"
#include "fiscal/worker/job_results.h"
#include "util/json_doc.h"
#include "util/threads.h"

namespace orlenta {

namespace {

void set_socket(AppHandle& app, bool up) {
    change_fiscal_status(app, [up](FiscalStatus& s) { s.socket = up; });
}

}  // namespace

std::string push_channel_url(std::string_view api_base) {
    std::string url(api_base);
    if (auto at = url.find("http"); at != std::string::npos) url.replace(at, 4, "ws");
    return url + "/v1/ws";
}

std::string push_auth_message(const std::string& token) {
    nlohmann::json msg = nlohmann::json::object();
    msg["t"] = "auth";
    msg["token"] = token;
    return msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void handle_push_message(AppHandle& app, std::string_view text, bool& marked_up) {
    auto doc = parse_json(text);
    if (!doc || !doc->is_object()) return;
    const JsonValue* type = doc->find("t");
    if (!type || !type->is_string()) return;
    if (type->as_string() == "ready") {
        // Only this thread sets `socket`: a repeated "ready" would change nothing, and an event for
        // each would pile up for the window thread under a service that sends them without end.
        if (marked_up) return;
        set_socket(app, true);
        marked_up = true;
    } else if (type->as_string() == "fiscal") {
        wake_job_loop();
    }
}

std::string push_connection_cycle(AppHandle& app, const PushSocketLimits& limits) {
    auto token = connector_token(app);
    if (!token) return token.error();
    const std::string url = push_channel_url(stored_api_base_url(app));
    auto socket = PushSocket::open(url, limits);
    if (!socket) return "gniazdo: " + socket.error();
    if (auto sent = (*socket)->send_text(push_auth_message(*token)); !sent) return "gniazdo: " + sent.error();
    bool marked_up = false;
    for (;;) {
        PushFrame frame = (*socket)->read();
        switch (frame.kind) {
        case PushFrame::Kind::Text:
            handle_push_message(app, frame.text, marked_up);
            break;
        case PushFrame::Kind::Closed:
            return "gniazdo zamkniete";
        case PushFrame::Kind::Failed:
            return "gniazdo: " + frame.text;
        }
    }
}

void fiscal_push_pass(AppHandle& app, std::uint32_t& pause, Clock& clock, const PushSocketLimits& limits) {
    if (!load_stored(app).connector_id || load_fiscal_config(app).model == "none") {
        clock.sleep(PUSH_IDLE_CHECK);
        return;
    }
    try {
        // Why the connection ended is not shown anywhere: the `socket` flag says all the user needs.
        (void)push_connection_cycle(app, limits);
    } catch (const std::exception&) {
        // A connection that broke off in an unexpected way counts as any other failed one.
    }
    set_socket(app, false);
    pause = std::min(pause * 2, PUSH_MAX_PAUSE);
    clock.sleep(std::chrono::seconds(pause));
}

void fiscal_push_loop(AppHandle& app, Clock& clock) {
    std::uint32_t pause = PUSH_FIRST_PAUSE;
    for (;;) {
        try {
            fiscal_push_pass(app, pause, clock);
        } catch (...) {
            // The pass broke off before its sleep; wait as an idle pass does, then try again.
            clock.sleep(PUSH_IDLE_CHECK);
        }
    }
}

void fiscal_push_thread(AppHandlePtr app) { fiscal_push_loop(*app, system_clock()); }

void start_push_thread(const AppHandlePtr& app, const ThreadStart& start) {
    auto started = start(2 * MIB, "fiscal-push", [app] { fiscal_push_thread(app); });
    if (started) return;
    const std::string message = "Nie moge uruchomic kanalu powiadomien o paragonach: " + started.error();
    change_fiscal_status(*app, [&](FiscalStatus& s) {
        s.state = "error";
        s.message = message;
        s.last_error = message;
    });
}

}  // namespace orlenta
