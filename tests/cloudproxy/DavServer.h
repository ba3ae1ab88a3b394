// A real WebDAV server for the tests: rclone serving a fresh temporary folder
// on a free loopback port, with a user name and password, optionally over TLS
// with a self-signed certificate made by openssl for the run. Stopped (by its
// process id) and removed when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace davtest {

constexpr const char* kUser = "me@example.org";
constexpr const char* kPassword = "s3cret-Pa55word";

struct DavOptions {
    bool tls = false;
    std::string bandwidthLimit; // rclone's --bwlimit, to slow a transfer down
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

// Runs a program to its end; returns its exit status.
int runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment = {},
               const std::filesystem::path& output = "/dev/null");
int freeLoopbackPort();
void writeFile(const std::filesystem::path& path, const std::string& content);
std::string readFile(const std::filesystem::path& path);

} // namespace davtest
