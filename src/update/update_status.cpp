/*
 * Holds the process-wide update state and turns each step of a check or install into what the user
 * sees. The set_status functions each pass a small edit to change_update_status, which applies it
 * under the status lock, copies the record, and then sends the copy to the pages and the tray.
 * Edits touch only the fields they name, so a version set by one step carries over to the next.
 * The pending download and the tray's version sit in cells of their own, each with its own lock.
 */
#include "update/update_status.h"

#include "cloud/api_client.h"
#include "cloud/stored.h"
#include "host/tray_status.h"
#include "update/update_platform.h"
#include "util/text.h"

namespace orlenta {

std::string_view update_channel_text(UpdateChannel channel) { return channel == UpdateChannel::Stable ? "stable" : "dev"; }

Guarded<UpdateStatus>& UPDATE_STATUS() {
    // Allocated and never freed, so a thread still running while the process ends does not meet a
    // destroyed cell; the other shared objects below follow the same pattern.
    static auto* cell = new Guarded<UpdateStatus>();
    return *cell;
}

Guarded<std::optional<PendingUpdate>>& PENDING_UPDATE() {
    static auto* cell = new Guarded<std::optional<PendingUpdate>>();
    return *cell;
}

std::mutex& UPDATE_LOCK() {
    static auto* m = new std::mutex();
    return *m;
}

Guarded<std::optional<std::string>>& TRAY_UPDATE_VERSION() {
    static auto* cell = new Guarded<std::optional<std::string>>();
    return *cell;
}

namespace {

// The host part of an address as the channel rule reads it: after the first "://", up to the
// first "/", "?" or "#", then up to the first ":", in small letters.
std::string address_host(std::string_view url) {
    url = trim_unicode(url);
    // A text without "://" is read from its start, so "Host:8443/v1" gives "host". The path is cut
    // before the port, so a colon further along in the path cannot matter.
    if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    url = url.substr(0, url.find(':'));
    return ascii_lower(url);
}

}  // namespace

UpdateChannel resolve_update_channel(AppHandle& app) {
    const Stored stored = load_stored(app);
    if (stored.update_channel) {
        // Case and surrounding blanks do not count, so " Stable " is accepted. Any other word
        // falls through to the rule by host instead of being an error.
        const std::string word = ascii_lower(trim_unicode(*stored.update_channel));
        if (word == "stable") return UpdateChannel::Stable;
        if (word == "dev") return UpdateChannel::Dev;
    }
    const std::string host = address_host(api_base_url(stored));
    // The test for an empty host matters when neither address yields one: two empty texts would
    // compare equal and select the stable channel.
    return !host.empty() && host == address_host(default_api_base_url()) ? UpdateChannel::Stable : UpdateChannel::Dev;
}

std::string default_release_base_url() { return default_update_platform().release_base_url; }

std::string update_endpoint_url(UpdateChannel channel) {
    return update_platform().release_base_url + "/" + std::string(update_channel_text(channel)) + "/latest-linux.json";
}

void change_update_status(AppHandle& app, const std::function<void(UpdateStatus&)>& change) {
    UpdateStatus copy;
    {
        // The channel lookup and the edit both run with this lock held, so an edit should do no
        // more than change the record it is given. A broken status returns before anything is
        // sent, and the tray stays as it was.
        Guarded<UpdateStatus>::Lock lock(UPDATE_STATUS());
        if (lock.broken()) return;
        UpdateStatus& s = lock.state();
        s.channel = std::string(update_channel_text(resolve_update_channel(app)));
        change(s);
        // Runs after the edit, so it judges the new state: leaving "downloading" by any route
        // drops the percentage without each setter having to do so.
        if (s.state != "downloading") s.progress.reset();
        copy = s;
    }
    emit_update_status(app, copy);
    refresh_tray_update_item(app, copy);
}

void set_status_checking(AppHandle& app) {
    // The version and the time of the last check are left in place, so the pages still have them
    // while the new check runs.
    change_update_status(app, [](UpdateStatus& s) {
        s.state = "checking";
        s.message = "Sprawdzam aktualizacje…";
    });
}

void set_status_disabled(AppHandle& app) {
    change_update_status(app, [](UpdateStatus& s) {
        s.state = "disabled";
        s.message = "Aktualizacje jeszcze nie są włączone.";
    });
}

void set_status_prepare_failed(AppHandle& app, std::string_view cause) {
    change_update_status(app, [&](UpdateStatus& s) {
        s.state = "error";
        s.message = fill_placeholder("Nie mogę przygotować aktualizacji: {}", cause);
    });
}

void set_status_up_to_date(AppHandle& app, std::uint64_t checked_at_ms) {
    change_update_status(app, [&](UpdateStatus& s) {
        s.state = "uptodate";
        // Clears a version left by an earlier step, which would otherwise stay in the status next
        // to the message that nothing newer exists.
        s.available.reset();
        s.checked_at_ms = checked_at_ms;
        s.message = "Masz najnowszą wersję.";
    });
}

void set_status_already_downloaded(AppHandle& app, const std::string& version, std::uint64_t checked_at_ms) {
    change_update_status(app, [&](UpdateStatus& s) {
        s.state = "ready";
        s.available = version;
        s.checked_at_ms = checked_at_ms;
        s.message = fill_placeholder("Wersja {} czeka na instalację.", version);
    });
}

void set_status_downloading(AppHandle& app, const std::string& version, std::uint64_t checked_at_ms) {
    change_update_status(app, [&](UpdateStatus& s) {
        s.state = "downloading";
        s.available = version;
        s.checked_at_ms = checked_at_ms;
        // The general clearing in change_update_status skips this state, so a percentage left from
        // an earlier download has to be dropped here.
        s.progress.reset();
        s.message = fill_placeholder("Pobieram wersję {}…", version);
    });
}

void set_update_progress(AppHandle& app, std::optional<std::uint8_t> percent) {
    change_update_status(app, [&](UpdateStatus& s) {
        // A report that arrives after the state has moved on is ignored, though the unchanged
        // status is still sent.
        if (s.state == "downloading") s.progress = percent;
    });
}

void set_status_ready(AppHandle& app, const std::string& version) {
    // Does not set the available version but relies on the one set_status_downloading stored;
    // without it the tray would not offer the restart item.
    change_update_status(app, [&](UpdateStatus& s) {
        s.state = "ready";
        s.message = fill_placeholder("Wersja {} czeka na instalację.", version);
    });
}

void set_status_download_failed(AppHandle& app, const std::optional<std::string>& pending_version,
                                const std::string& version, std::string_view cause) {
    change_update_status(app, [&](UpdateStatus& s) {
        // An earlier download may still be waiting when a newer one fails. With 1.4.0 pending and
        // 1.5.0 failing, the state is "ready" and the available version 1.4.0, while the message
        // names 1.5.0. With nothing pending the state is "error" and no version is offered.
        s.state = pending_version ? "ready" : "error";
        s.available = pending_version;
        s.message = fill_placeholder(fill_placeholder("Nie udało się pobrać wersji {}: {}", version), cause);
    });
}

void set_status_installing(AppHandle& app, const std::string& version) {
    change_update_status(app, [&](UpdateStatus& s) {
        // Leaving "ready" takes the restart item out of the tray for the time of the install; the
        // available version stays, so set_status_install_failed can bring the item back.
        s.state = "installing";
        s.message = fill_placeholder("Instaluję wersję {}…", version);
    });
}

void set_status_install_failed(AppHandle& app, const std::string& version, std::string_view cause) {
    change_update_status(app, [&](UpdateStatus& s) {
        s.state = "ready";
        s.message = fill_placeholder(fill_placeholder("Instalacja wersji {} się nie udała: {}", version), cause);
    });
}

UpdateStatus update_status_snapshot(AppHandle& app) {
    UpdateStatus copy;
    {
        Guarded<UpdateStatus>::Lock lock(UPDATE_STATUS());
        // Every field is given by position, in the order the struct declares them, because the
        // defaults would show "idle" and a running version. A field added to the struct must be
        // added here at the same place.
        if (lock.broken()) return UpdateStatus{"", "", "", std::nullopt, std::nullopt, std::nullopt, ""};
        copy = lock.state();
    }
    // Done on the copy after the lock is released, so a changed setting shows at once, without
    // waiting for the next status change.
    copy.channel = std::string(update_channel_text(resolve_update_channel(app)));
    return copy;
}

std::optional<std::string> pending_update_version() {
    Guarded<std::optional<PendingUpdate>>::Lock lock(PENDING_UPDATE());
    // A broken cell counts as nothing pending, so the schedule does not go on to an install.
    if (lock.broken() || !lock.state()) return std::nullopt;
    return lock.state()->release.version;
}

nlohmann::ordered_json update_status_json(const UpdateStatus& s) {
    nlohmann::ordered_json j;
    j["current"] = s.current;
    j["channel"] = s.channel;
    j["state"] = s.state;
    // Both branches are wrapped because the conditional needs one common type; an empty field
    // becomes null and its key stays in the object.
    j["available"] = s.available ? nlohmann::ordered_json(*s.available) : nlohmann::ordered_json(nullptr);
    j["progress"] = s.progress ? nlohmann::ordered_json(*s.progress) : nlohmann::ordered_json(nullptr);
    j["checked_at_ms"] = s.checked_at_ms ? nlohmann::ordered_json(*s.checked_at_ms) : nlohmann::ordered_json(nullptr);
    j["message"] = s.message;
    return j;
}

void emit_update_status(AppHandle& app, const UpdateStatus& status) {
    try {
        app.emit("update:status", update_status_json(status));
    } catch (...) {
        // An event that cannot be sent is dropped; the next change sends the whole status again.
    }
}

void refresh_tray_update_item(AppHandle& app, const UpdateStatus& status) {
    std::optional<std::string> ready;
    // Any other state leaves this empty, which asks for a menu without the restart item.
    if (status.state == "ready" && status.available) ready = status.available;

    try {
        // Held until the menu is changed, so two threads cannot both compare against the old
        // version and then swap menus in the wrong order. The closure writes to locals of this
        // function, and its result is read straight after run_on_main, so it has to have finished
        // by then.
        Guarded<std::optional<std::string>>::Lock lock(TRAY_UPDATE_VERSION());
        if (lock.broken() || lock.state() == ready) return;
        bool applied = false;
        app.run_on_main([&] {
            Tray* tray = app.tray_by_id(MAIN_TRAY_ID);
            if (!tray) return;
            auto menu = build_tray_menu(app, ready);
            if (!menu) return;
            applied = tray->set_menu(*menu).has_value();
        });
        // A tray that is missing or refused the menu keeps the old version, so the next status
        // change tries again.
        if (applied) lock.state() = ready;
    } catch (...) {
    }
}

void reset_update_state() {
    {
        Guarded<UpdateStatus>::Lock lock(UPDATE_STATUS());
        lock.state() = UpdateStatus{};
    }
    // With the mark left set, change_update_status would go on returning without changing
    // anything.
    UPDATE_STATUS().broken = false;
    {
        Guarded<std::optional<PendingUpdate>>::Lock lock(PENDING_UPDATE());
        lock.state().reset();
    }
    PENDING_UPDATE().broken = false;
    {
        Guarded<std::optional<std::string>>::Lock lock(TRAY_UPDATE_VERSION());
        lock.state().reset();
    }
    TRAY_UPDATE_VERSION().broken = false;
}

}  // namespace orlenta
