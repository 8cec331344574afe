#pragma once
// The one-instance lock: the pid file, locked for the life of the process.

constexpr const char* kPidFilePath = "/var/run/voxtrel.pid";

// Takes the pid-file lock for the life of the process and writes our pid
// into the file. 0 when this process now holds it, 1 otherwise. `error`
// (may be null) tells the two failures apart: 0 when another process holds
// the lock, the errno value when the file could not be opened or locked at
// all (no permission, no such directory, a read-only file system).
int single_ins_chk_linux(const char* path, int* error = nullptr);
