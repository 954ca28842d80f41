// The operating system below skftool's files, terminal and signals: the few
// calls that differ between POSIX systems and Windows, each a small function
// with both forms in local_io.cpp. Everything else in the tool is portable C++.
#pragma once

#include <string>

namespace skftool {

// Opens a local file for reading (binary, not inherited); -1 with errno set.
int OpenForReading(const std::string& path);
// Makes standard input and output carry bytes as they are (Windows turns
// line ends otherwise; nothing to do on POSIX systems).
void BinaryStandardStreams();
// The terminal of the user, for a prompt: opened for reading and writing
// with echo off (restored by CloseTerminal); -1 when there is none.
int OpenTerminalWithoutEcho();
// Writes text to the terminal OpenTerminalWithoutEcho gave.
void WriteTerminal(int terminal, const std::string& text);
void CloseTerminal(int terminal);
// Local time as "YYYY-MM-DD HH:MM:SS.mmm".
std::string LocalTimeStamp();
// Calls `on_stop` once when the user interrupts the tool (Ctrl-C, SIGTERM
// or the console's close). `on_stop` runs in a thread of its own, never in a
// signal handler, so it may call the library. StopWatchingSignals restores
// the earlier handling and ends that thread. False (errno set) when the
// handling could not be set up.
bool WatchStopSignals(void (*on_stop)());
void StopWatchingSignals();

}  // namespace skftool
