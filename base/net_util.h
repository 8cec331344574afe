#pragma once
// Name resolution, address text and a connect with a time limit. The URL and
// byte helpers that the network code uses with them come along.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "base/byte_util.h"
#include "base/url.h"

// The addresses a host name resolved to. Both families may be present; the
// ports are left 0 for the caller to fill.
struct HOST_ADDR {
    bool ipv4;
    bool ipv6;
    sockaddr_in addr4;
    sockaddr_in6 addr6;
};

// Socket kinds accepted by get_sock_addr.
enum : int {
    SOCK_KIND_STREAM = 0,
    SOCK_KIND_DGRAM = 1,
};

// Resolves a numeric address or a host name for the given kind. The record
// is zeroed first; each result sets its family's flag and address (a later
// result of a family overwrites an earlier one). False when nothing resolved
// or the kind is unknown.
bool get_sock_addr(const char* host, int kind, HOST_ADDR* out);

// Writes the numeric text of an IPv4 or IPv6 socket address; other families
// (or a buffer too small) leave the buffer as it is. Returns `buf`.
char* get_addr_str(const sockaddr* addr, char* buf, size_t size);

bool is_ipv6_addr(const char* text);
bool is_ip_addr(const char* text);

// Connects a stream socket to an IPv4 or IPv6 address, waiting at most about
// `ms` milliseconds (0: the system's own limit; an interrupted connect is
// then not resumed). Returns the connected socket; -1 for another family or
// a failed connect; 0 when no socket could be created.
int tcp_connect_timeout(const sockaddr* addr, int ms);
