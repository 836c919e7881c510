#pragma once
// One writer of the jobs' fates inside the process: the thread that prints. A page's command that
// changes a fate (a warning marked checked) hands its change to that thread and waits for its
// answer, so the change never meets a print under way halfway. The job loop serves what waits
// between its steps, holding the printer lock; before the job thread runs (the start, the update
// check before it) a caller takes the printer lock and serves its own change, as nothing prints.
#include <functional>

#include "util/result.h"

namespace orlenta {

// Runs `change` on the thread that prints (or under the printer lock while that thread does not
// run yet) and answers what it answered; a change that throws answers its text.
Status on_printing_thread(const std::function<Status()>& change);

// The job thread: serves every change that waits. Called with PRINTER_LOCK held.
void serve_printing_thread_changes();

// Whether the job thread runs (and serves the changes) from here on.
void note_printing_thread_runs(bool runs);

}  // namespace orlenta
