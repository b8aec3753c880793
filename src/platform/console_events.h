// The Windows side of SignalWatch, open to tests: the console control events
// and the dispatcher that the registered console handler calls. Tests play
// the part of the OS by calling deliverConsoleEvent directly. Windows only.
#pragma once

namespace kavro::platform::win {

// The CTRL_*_EVENT numbers of wincon.h.
inline constexpr unsigned long kCtrlC = 0;
inline constexpr unsigned long kCtrlBreak = 1;
inline constexpr unsigned long kCtrlClose = 2;
inline constexpr unsigned long kCtrlLogoff = 5;
inline constexpr unsigned long kCtrlShutdown = 6;

// Ctrl+C and Ctrl+Break are the interrupt request; close, log-off and
// shut-down the terminate request.
bool isInterruptEvent(unsigned long ctrlType);
bool isTerminateEvent(unsigned long ctrlType);

// Cancels the context of every live watch for an interrupt or terminate
// event. Returns true when the event was taken (a watch is live and the
// event is one of the five); false leaves it to the next handler, in the end
// the OS default, which ends the process.
bool deliverConsoleEvent(unsigned long ctrlType);

}  // namespace kavro::platform::win
