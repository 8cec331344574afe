#pragma once
// The relay schemes: one line per family of URL schemes, with the maker of
// its client and what the proxy must know of that client. Telling a relay
// source from the others and choosing its client both read this table.

#include "relay/protocol_client.h"

// What the table says of a URL. `relay` is false when no line lists its
// scheme; `make` is null when no client of the family is built in.
struct ClientChoice {
    bool relay = false;
    // The family's name, for tests and messages.
    const char* family = "";
    ClientMaker make = nullptr;
    // Logged (with "startConn") when the maker made no client.
    const char* make_failed = "%s, new client failed\r\n";
    // The client describes its stream only some time after it reports it.
    bool late_media = false;
};
ClientChoice relay_client_for(const char* url);

// The URL names a relayed stream (its scheme is listed, case as written).
bool relay_url(const char* url);

// Makes clients of the line that lists `scheme` (e.g. "rtsp://"), or of a
// new line for `scheme` alone. Returns the maker it replaces. For the
// clients built in, and for tests.
ClientMaker relay_register_client(const char* scheme, ClientMaker make);
