#pragma once
// Tells a service manager how the daemon's life goes (ready, reloading,
// stopping) with one datagram per state on the socket named by
// $NOTIFY_SOCKET. Without that variable every call does nothing.

// Sends `state` (lines of NAME=VALUE); false when it could not be sent or
// nobody listens.
bool service_notify(const char* state);

void service_notify_ready();
// Brackets a reload: the manager holds back further reloads meanwhile.
void service_notify_reloading();
void service_notify_stopping();
