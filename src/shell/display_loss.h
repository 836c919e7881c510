#pragma once

namespace orlenta::shell {

// A lost display (the X server gone, as after a logout that sends no signal) ends the program as
// a signal does: the receipt being printed finishes and has its outcome on file first. Without
// this the toolkit ends the process at once. Installed before the application object connects
// to the display.
void end_as_a_signal_does_when_the_display_is_lost();

}  // namespace orlenta::shell
