#pragma once
// Network namespaces of a test's own, for traffic that loopback cannot carry
// (multicast between a server and a client that must not share a host
// stack). Nothing has a global name: a namespace is held by a child process
// and reached through its PID, and it goes away with that process; links
// made between namespaces go away with them. The host's own links are never
// touched.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace vxtest {

// A fresh network namespace with its loopback up, held by a sleeping child
// of this process (which also dies with the thread that created it).
class NetNamespace {
public:
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    // False when the namespace could not be made; error() tells why.
    bool ok() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }
    // A descriptor of the namespace (for setns).
    int fd() const { return fd_; }
    // Runs `ip args...` inside the namespace; false (with error() set) when it fails.
    bool ip(const std::vector<std::string>& args);

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string error_;
};

// Moves the calling thread into a namespace for the scope's lifetime.
// Sockets it opens and processes it forks (children, the daemon, threads it
// starts) stay in that namespace after the scope ends. A null namespace
// leaves the thread where it is.
class InNetNamespace {
public:
    explicit InNetNamespace(const NetNamespace* ns);
    ~InNetNamespace();
    InNetNamespace(const InNetNamespace&) = delete;
    InNetNamespace& operator=(const InNetNamespace&) = delete;

    bool ok() const { return ok_; }

private:
    int home_ = -1;
    bool ok_ = true;
};

// Two namespaces joined by a veth pair on a /30 of a private range, both
// ends up and multicast (224.0.0.0/4) routed over the pair, so that a group
// one side sends to reaches members on the other.
class NetnsLink {
public:
    NetnsLink();

    // False when namespaces cannot be made here (no root, no
    // CAP_SYS_ADMIN, no `ip`); reason() tells why.
    bool ok() const { return ok_; }
    const std::string& reason() const { return reason_; }

    const NetNamespace& a() const { return *a_; }
    const NetNamespace& b() const { return *b_; }
    static constexpr const char* kAddressA = "10.213.0.1";
    static constexpr const char* kAddressB = "10.213.0.2";

private:
    void fail(const std::string& why);

    std::unique_ptr<NetNamespace> a_;
    std::unique_ptr<NetNamespace> b_;
    bool ok_ = false;
    std::string reason_;
};

} // namespace vxtest
