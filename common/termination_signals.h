// A program's end on SIGINT, SIGTERM and SIGHUP (Ctrl-C, kill, a closed terminal, a web server that
// gives up on its CGI program).
//
// Outputs are written into files without a name, which go with the process however it ends; on a
// file system without such files they have hidden names (platform::AtomicOutputFile), which a signal
// would leave behind, and so would it leave the files the process made in the work folder (downloads,
// uploads). StartTerminationSignalHandling blocks the three signals in the calling thread, and so in
// every thread started after it, and leaves them to a thread of its own: on the first one it removes
// what RemoveUnfinishedFiles removes and ends the process by that same signal, as the signal would
// have without it. A signal that the program was started with ignored (nohup) stays ignored. Child
// processes get the signals back (platform::StartProcess).
//
// Call it first in main, before any other thread starts.
#pragma once

void StartTerminationSignalHandling();

// For a process about to end before its work does: removes the hidden names of unfinished outputs and
// the files this process made in the work folder (downloaded reports and style sheets, uploads).
// Never throws.
void RemoveUnfinishedFiles() noexcept;
