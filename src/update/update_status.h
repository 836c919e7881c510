#pragma once
// Where the self-update stands, shared by every thread that checks or installs: the status the
// pages and the tray show, the verified download waiting to be installed, the lock that keeps
// checks and installs apart, and the release channel with its address.
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "host/app_handle.h"
#include "util/guarded.h"
#include "util/version.h"

namespace orlenta {

// The running version, as the release checks compare it.
inline constexpr const std::string_view& UPDATE_CURRENT_VERSION = APP_VERSION;

enum class UpdateChannel { Stable, Dev };

std::string_view update_channel_text(UpdateChannel channel);

// What started an install attempt; only a scheduled one on the stable channel keeps to the
// night and to a quiet printer.
enum class InstallTrigger { Startup = 0, Scheduled = 1, User = 2 };

struct UpdateStatus {
    std::string current = std::string(UPDATE_CURRENT_VERSION);
    std::string channel = "dev";
    std::string state = "idle";
    std::optional<std::string> available;
    std::optional<std::uint8_t> progress;
    std::optional<std::uint64_t> checked_at_ms;
    std::string message = "Jeszcze nie sprawdzano.";
};

// One release as the release server describes it, with this platform's installer entry.
struct UpdateRelease {
    std::string version;  // canonical semantic-version text, without leading "v"
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;        // the installer's address
    std::string signature;  // base64 of the minisign signature file
};

// One verified download: the installer file, whole, in memory.
struct PendingUpdate {
    UpdateRelease release;
    std::string bytes;
};

// Process-wide, created on first use, never reset (tests excepted).
Guarded<UpdateStatus>& UPDATE_STATUS();
Guarded<std::optional<PendingUpdate>>& PENDING_UPDATE();
// Held for a whole release check with its download, or a whole install attempt.
std::mutex& UPDATE_LOCK();
// The ready version the tray menu offers now.
Guarded<std::optional<std::string>>& TRAY_UPDATE_VERSION();

// The channel from connector.json's `update_channel`, else from the host of the API address:
// the production host gives "stable", any other "dev". Reads the files every time; never fails.
UpdateChannel resolve_update_channel(AppHandle& app);

// The release server's base address built into the program (ORLENTA_RELEASE_BASE_URL).
std::string default_release_base_url();

// "{base}/{channel}/latest-linux.json".
std::string update_endpoint_url(UpdateChannel channel);

// The one way the status changes: under its lock the channel is recomputed, `change` runs and
// the progress is cleared unless downloading; after the lock is released the copy is sent as
// "update:status" and the tray's restart item follows it. Never fails towards the caller; a
// broken status is left alone.
void change_update_status(AppHandle& app, const std::function<void(UpdateStatus&)>& change);

void set_status_checking(AppHandle& app);
void set_status_disabled(AppHandle& app);
void set_status_prepare_failed(AppHandle& app, std::string_view cause);
void set_status_up_to_date(AppHandle& app, std::uint64_t checked_at_ms);
void set_status_already_downloaded(AppHandle& app, const std::string& version, std::uint64_t checked_at_ms);
void set_status_downloading(AppHandle& app, const std::string& version, std::uint64_t checked_at_ms);
void set_update_progress(AppHandle& app, std::optional<std::uint8_t> percent);
void set_status_ready(AppHandle& app, const std::string& version);
void set_status_download_failed(AppHandle& app, const std::optional<std::string>& pending_version,
                                const std::string& version, std::string_view cause);
void set_status_installing(AppHandle& app, const std::string& version);
void set_status_install_failed(AppHandle& app, const std::string& version, std::string_view cause);

// A copy with the channel recomputed (the shared record keeps its own); the empty status when
// the shared one is broken.
UpdateStatus update_status_snapshot(AppHandle& app);

// The version of the waiting download, or none. Never call it while UPDATE_STATUS is held.
std::optional<std::string> pending_update_version();

nlohmann::ordered_json update_status_json(const UpdateStatus& status);

// Sends "update:status"; a failure to send is dropped.
void emit_update_status(AppHandle& app, const UpdateStatus& status);

// Offers the restart item in the tray menu while a download is ready, and takes it away
// otherwise; rebuilds the menu only when the ready version differs from the one it shows.
void refresh_tray_update_item(AppHandle& app, const UpdateStatus& status);

// Puts the status, the pending download and the tray version back to their start; tests begin
// each case from there.
void reset_update_state();

}  // namespace orlenta
