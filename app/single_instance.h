#pragma once

constexpr const char* kPidFilePath = "/var/run/voxtrel.pid";

// Takes the pid-file lock for the life of the process and writes our pid
// into the file. 0 when this process now holds it, 1 otherwise.
int single_ins_chk_linux(const char* path);
