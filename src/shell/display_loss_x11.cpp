#include "shell/display_loss.h"

#include <QString>
#include <QtGlobal>
#include <cstdio>

#include "util/process_end.h"

namespace orlenta::shell {

namespace {

// The session that owned the display has ended, as a logout's signal would say: the program ends
// as it does then, not as the toolkit's failure (which would be 1).
constexpr int LOST_DISPLAY_EXIT_CODE = 0;

QtMessageHandler previous_handler = nullptr;

void on_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (previous_handler) previous_handler(type, context, text);
    else std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
    // Both ways the X connection can break (the event queue's check, the X library's I/O error)
    // say so in this warning and call exit() right after it; ending here, the receipt in
    // progress is waited for, as for a signal, and exit() is never reached.
    if (type == QtWarningMsg && text.startsWith(QLatin1String("The X11 connection broke")))
        end_process(LOST_DISPLAY_EXIT_CODE);
}

}  // namespace

void end_as_a_signal_does_when_the_display_is_lost() { previous_handler = qInstallMessageHandler(on_message); }

}  // namespace orlenta::shell
