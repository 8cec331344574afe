#pragma once
// Which protocol client serves a source URL: one line per scheme family,
// with the maker of the client built in for it.

#include "relay/protocol_client.h"

// The client family of a URL and its maker; a null maker when no client of
// that family is built in.
struct ClientChoice {
    ClientFamily family = ClientFamily::Other;
    ClientMaker make = nullptr;
};
ClientChoice relay_client_for(const char* url);

// Makes clients of the family `scheme` belongs to ("rtsp://" sets the maker
// of rtsp, ws and wss), or of `scheme` alone when it belongs to none. Returns
// the maker it replaces. For the clients built in, and for tests.
ClientMaker relay_register_client(const char* scheme, ClientMaker make);
