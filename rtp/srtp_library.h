#pragma once
// The SRTP library is initialised on first use: its start-up runs the
// self-tests of every cipher, which costs more CPU than the rest of the
// daemon's start, and most pushers never use SRTP.

// True once the library is ready (logs "libsrtp init failed" otherwise).
bool rtp_srtp_library_init();
// Shuts the library down if it was started.
void rtp_srtp_library_shutdown();
