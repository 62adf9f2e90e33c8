// File: varnel/main/signals.h
//
// SIGINT and SIGTERM handling for the whole process.
//
// InstallSignalWatcher() must run first in main, before any other thread exists: it blocks
// both signals in every thread and starts one watcher thread that takes them. Until Arm()
// is called a signal has its default effect (the process ends by that signal); after it,
// the first signal is handed to WaitForSignal() and every later one is ignored.
//
// Thread contract: InstallSignalWatcher once on the main thread; Arm and WaitForSignal from
// the main thread.
#pragma once

namespace varnel {

void InstallSignalWatcher();
// From now on signals are caught instead of ending the process.
void ArmSignalWatcher();
// Blocks until the first caught signal; returns its number.
int WaitForSignal();

}  // namespace varnel
