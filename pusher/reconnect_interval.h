#pragma once
// The reconnect interval in force. The pusher manager puts it in force when
// it starts and on each reload; the agents and the sources they hold (a
// relay source keeps its stream playing for about this long) read it here,
// so nothing below the manager has to reach up into it.

// The reconnect interval in force, in seconds. A reload may change it at any
// time, so agent threads read it through here, never from the settings.
int reconn_interval();
// Puts `seconds` in force; for the pusher manager.
void set_reconn_interval(int seconds);
