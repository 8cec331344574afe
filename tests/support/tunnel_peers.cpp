/*
 * Starts helper scripts that stand between a client and a target port, and creates the
 * certificates for TLS tests. A PeerScript picks a free port, launches its script and waits for
 * READY in the logs; the two start functions only assemble arguments for it. The certificates come
 * from openssl commands run through the shell, where the first failing step makes the whole call
 * return false.
 */
#include "support/tunnel_peers.h"

#include "support/media_tools.h"

#include <chrono>

namespace vxtest {

namespace {
const std::string kPeers = std::string(VOXTREL_SOURCE_DIR) + "/tests/peers/";

// The marker is printed only when the command in parentheses succeeds, so finding it in the output
// stands for exit status zero.
bool shell_ok(const std::string& cmd) { return shell("(" + cmd + ") && echo SHELL-OK").find("SHELL-OK") != std::string::npos; }
}

PeerScript::PeerScript(const std::string& script, const std::vector<std::string>& args)
    : port_(free_port())
{
    // Debian's interpreter: it has the websockets module.
    std::vector<std::string> argv = { "/usr/bin/python3", kPeers + script, "--port", std::to_string(port_) };
    argv.insert(argv.end(), args.begin(), args.end());
    Child::Options opts;
    opts.stdout_path = dir_.file("peer.log");
    opts.stderr_path = dir_.file("peer.err");
    child_ = std::make_unique<Child>(argv, opts);
    // After 20 s without READY the object still exists with ready_ false.
    ready_ = wait_until([&] { return log().find("READY") != std::string::npos; }, std::chrono::seconds(20));
}

PeerScript::~PeerScript() { child_->stop(); }

std::string PeerScript::log() const { return read_file(dir_.file("peer.log")) + read_file(dir_.file("peer.err")); }

int PeerScript::count(const std::string& word) const
{
    const std::string text = read_file(dir_.file("peer.log"));
    int n = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // rfind with position 0 can match only at the start of the line. For "OPEN a", "OPEN b"
        // and "CLOSE OPEN", the word OPEN gives 2. A last line without a newline is counted too.
        n += line.rfind(word, 0) == 0;
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return n;
}

std::unique_ptr<PeerScript> start_ws_bridge(int target_port, const std::vector<std::string>& extra)
{
    std::vector<std::string> args = { "--target-port", std::to_string(target_port) };
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<PeerScript>("rtsp_ws_bridge.py", args);
}

std::unique_ptr<PeerScript> start_tls_terminator(int target_port, const std::string& cert, const std::string& key)
{
    return std::make_unique<PeerScript>(
        "tls_terminator.py", std::vector<std::string> { "--cert", cert, "--key", key, "--target-port", std::to_string(target_port) });
}

bool make_test_pki(const std::string& dir)
{
    // The quote opened here is closed by each use, so d + "ca.key'" becomes one quoted path. For
    // that reason dir must not contain a single quote.
    const std::string d = "'" + dir + "/";
    const std::string quiet = " >/dev/null 2>&1";
    // Makes a key and request, writes the extension file, then signs with the CA; each command
    // needs the files of the one before.
    auto signed_cert = [&](const std::string& name, const std::string& san) {
        return shell_ok("openssl req -new -newkey rsa:2048 -nodes -keyout " + d + name + ".key' -subj '/CN=" + name
                   + "' -out " + d + name + ".csr'" + quiet)
            && shell_ok("printf 'subjectAltName=" + san + "\\nbasicConstraints=CA:FALSE\\n' > " + d + name + ".ext'")
            && shell_ok("openssl x509 -req -in " + d + name + ".csr' -CA " + d + "ca.pem' -CAkey " + d
                + "ca.key' -CAcreateserial -days 2 -sha256 -extfile " + d + name + ".ext' -out " + d + name
                + ".pem'" + quiet);
    };
    // The CA comes first because signed_cert reads ca.pem and ca.key. The results differ in one
    // point each: wronghost is signed by the CA but names another host, while selfsigned names
    // localhost without the CA's signature.
    return shell_ok("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "ca.key' -out " + d
               + "ca.pem' -days 2 -subj '/CN=voxtrel test CA' -addext basicConstraints=critical,CA:TRUE"
               + " -addext keyUsage=critical,keyCertSign,cRLSign" + quiet)
        && signed_cert("good", "DNS:localhost,IP:127.0.0.1") && signed_cert("wronghost", "DNS:other.example")
        && shell_ok("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "selfsigned.key' -out " + d
            + "selfsigned.pem' -days 2 -subj '/CN=localhost' -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
            + quiet);
}

} // namespace vxtest
