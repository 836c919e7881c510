#pragma once
// How a second start reaches the running copy of the program: a Unix stream socket named after
// the lock file's key (util/instance_lock.h), in $XDG_RUNTIME_DIR when that is a folder private
// to this user, else in the abstract namespace. Both ends check the other's user (SO_PEERCRED):
// the running copy serves only its own user, and a second start speaks only to a socket of its
// own user, so a stranger who took the name first hears nothing and is never believed. The one
// request is "show the main window"; nothing else can be asked. A copy that is ending answers
// that it is, instead of showing a window that is about to go.
#include <chrono>
#include <functional>
#include <string_view>

#include "util/clock.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace orlenta {

// Opens the door for the lock `key`: a stale socket left at the name by an earlier copy (which
// held the same lock, so it has ended) is removed first. Only the lock's holder opens it.
Result<UniqueFd> open_instance_door(std::string_view key);

// Serves the door on the calling thread: a request of this user runs `on_show`, then gets its
// answer; while `ending` says so, it gets that answer instead, also when the end began while
// `on_show` ran. A caller who says nothing is given up after a second. Returns once the door is
// shut (shutdown(2)); the program's door stays open until the process ends.
void serve_instance_door(int door, const std::function<void()>& on_show, const std::function<bool()>& ending);

enum class KnockAnswer {
    Shown,        // the running copy has shown its main window
    Ending,       // the running copy is ending: it lets go of the lock soon
    NobodyThere,  // no socket of this user at the name, or none that takes a connection now
    Unanswered,   // the request went out, but no answer came within the wait
};

// Asks the copy behind the door of `key` to show its main window, and waits at most `wait` for
// its answer.
KnockAnswer knock_instance_door(std::string_view key, Clock& clock, std::chrono::milliseconds wait);

}  // namespace orlenta
