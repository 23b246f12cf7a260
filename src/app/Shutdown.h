// Ending the program by a signal (logout, kill, Ctrl+C) closes its windows the normal way, so
// they save their settings as when the user closes them.
#pragma once

namespace app
{

// Installs handlers for SIGTERM, SIGINT and SIGHUP that close every top-level window on the
// window thread and then end the event loop. Call once, after the QApplication exists.
void closeWindowsOnTerminate();

} // namespace app
