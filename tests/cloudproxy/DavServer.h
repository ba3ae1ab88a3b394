// A real WebDAV server for the tests: rclone serving a fresh temporary folder
// on a free loopback port, with a user name and password, optionally over TLS
// with a self-signed certificate made by openssl for the run. Stopped (by its
// process id) and removed when the object goes.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace davtest {

constexpr const char* kUser = "me@example.org";
constexpr const char* kPassword = "s3cret-Pa55word";

struct DavOptions {
    bool tls = false;
    std::string bandwidthLimit; // rclone's --bwlimit, to slow a transfer down
    // The names the TLS certificate is made for.
    std::string certificateNames = "IP:127.0.0.1,DNS:localhost";
};

class DavServer {
public:
    explicit DavServer(DavOptions options = {});
    ~DavServer();
    DavServer(const DavServer&) = delete;
    DavServer& operator=(const DavServer&) = delete;

    std::string url() const;
    const std::filesystem::path& root() const { return m_root; }
    // The certificate of a TLS server, for NUBRIDGE_CA_FILE.
    std::filesystem::path certificate() const { return m_dir / "cert.pem"; }
    // A scratch folder of the test, outside the served tree.
    std::filesystem::path scratch() const { return m_dir / "local"; }
    // Ends the server abruptly, as a crash would.
    void kill();

private:
    void start();
    DavOptions m_options;
    std::filesystem::path m_dir;
    std::filesystem::path m_root;
    int m_port = 0;
    pid_t m_pid = -1;
};

// Apache with mod_dav on a free loopback port, serving /dav from a fresh
// temporary folder with the same user and password. Only where the
// apache2-bin package is installed; available() says whether it is.
class ApacheDavServer {
public:
    static bool available();
    ApacheDavServer();
    ~ApacheDavServer();
    ApacheDavServer(const ApacheDavServer&) = delete;
    ApacheDavServer& operator=(const ApacheDavServer&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/dav"; }
    std::filesystem::path root() const { return m_dir / "htdocs/dav"; }
    std::filesystem::path scratch() const { return m_dir / "local"; }
    // Files made by the test must be the server's to change.
    void handOver() const;

private:
    std::filesystem::path m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
};

// A loopback HTTP server of our own for what a real server will not do:
// hostile answers and a transfer that stalls. Each request gets the answer
// the script gives for its request line; a stalling answer sends its body
// and then holds the connection open, silent, until the server goes; a
// streaming answer sends made-up bytes until its end or until the client
// hangs up.
class ScriptedServer {
public:
    struct Answer {
        std::string head; // status line and headers, each ending in CRLF, without Content-Length
        std::string body;
        bool stall = false;
        std::size_t declaredLength = 0; // for a stalling answer: the length it promises
        int dripIntervalMs = 0;         // stalling answers only: one more byte this often
        // A body made up as it goes: this many bytes with their length
        // declared, or with `chunked` as chunks, without end when 0.
        std::size_t streamBytes = 0;
        bool chunked = false;
    };
    explicit ScriptedServer(std::function<Answer(const std::string& requestLine)> script);
    ~ScriptedServer();
    std::string url() const;
    std::vector<std::string> requests();

private:
    void serve();
    void stream(int client, const Answer& answer);
    std::function<Answer(const std::string&)> m_script;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

// Runs a program to its end; returns its exit status.
int runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment = {},
               const std::filesystem::path& output = "/dev/null");
int freeLoopbackPort();
void writeFile(const std::filesystem::path& path, const std::string& content);
std::string readFile(const std::filesystem::path& path);

} // namespace davtest
