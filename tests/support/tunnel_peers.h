#pragma once
// Peers for the RTSP tunnels: the WebSocket bridge to a plain RTSP server
// (tests/peers/rtsp_ws_bridge.py), a TLS terminator in front of any TCP
// port (tests/peers/tls_terminator.py), and the certificates they use,
// made with the openssl tool in a directory of the test, and the daemon's
// trust in their CA.

#include "support/test_util.h"

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

namespace vxtest {

// A child script on a free loopback port that prints READY once it
// listens; what it printed is its log.
class PeerScript {
public:
    PeerScript(const std::string& script, const std::vector<std::string>& args);
    ~PeerScript();
    PeerScript(const PeerScript&) = delete;
    PeerScript& operator=(const PeerScript&) = delete;

    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string log() const;
    // How many lines begin with `word`.
    int count(const std::string& word) const;

private:
    TempDir dir_;
    int port_;
    bool ready_ = false;
    std::unique_ptr<Child> child_;
};

// RTSP over WebSocket in front of the RTSP server on `target_port`;
// `extra`: --fragment N, --ping-interval S, --close-after S.
std::unique_ptr<PeerScript> start_ws_bridge(int target_port, const std::vector<std::string>& extra = {});

// TLS with `cert`/`key` in front of `target_port`.
std::unique_ptr<PeerScript> start_tls_terminator(int target_port, const std::string& cert, const std::string& key);

// A test CA and server certificates, all in `dir`: ca.pem (the CA to
// trust), good.{pem,key} (signed by the CA for localhost and 127.0.0.1),
// wronghost.{pem,key} (signed by the CA for another name) and
// selfsigned.{pem,key} (for localhost, signed by nobody trusted).
bool make_test_pki(const std::string& dir);

// While this lives, the daemons started trust the CA in `ca` (through
// their environment only).
class TrustedCa {
public:
    explicit TrustedCa(const std::string& ca) { setenv("SSL_CERT_FILE", ca.c_str(), 1); }
    ~TrustedCa() { unsetenv("SSL_CERT_FILE"); }
    TrustedCa(const TrustedCa&) = delete;
    TrustedCa& operator=(const TrustedCa&) = delete;
};

} // namespace vxtest
