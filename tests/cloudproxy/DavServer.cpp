/*
 * Starts and stops throwaway HTTP and WebDAV servers on the loopback interface for tests, along
 * with the small process and file helpers they share. spawn forks a child whose stdout and stderr
 * append to a log file. DavServer and ApacheDavServer each make a private temporary folder, pick a
 * port with freeLoopbackPort, spawn the server and poll accepting until it answers; their
 * destructors end the process and delete the folder. ScriptedServer listens itself on a background
 * thread: it reads each request, records its request line under a mutex and sends whatever the
 * script returns. Its destructor sets m_stopping and shuts the listener down before joining that
 * thread.
 */
#include "DavServer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pwd.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// The parent's environment, which spawn copies into every child before adding the extra variables.
extern char** environ;

namespace davtest {

namespace fs = std::filesystem;

namespace {

// argv and envp are arrays of pointers into the strings held by argv and env, which stay alive
// because the child runs with a copy of this frame's memory. Returns the child's pid without
// waiting for it, and throws if fork fails.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment,
            const fs::path& output) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    // Extra entries are appended rather than merged, so a name already in the environment appears
    // twice.
    for (const auto& e : extraEnvironment)
        env.push_back(e);
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    // Only the child takes this branch. The log is opened in append mode, so repeated attempts in
    // DavServer::start add to the same rclone.log instead of overwriting it. If open fails, the
    // child keeps the parent's output.
    if (pid == 0) {
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        // execvpe searches PATH for args[0], such as "rclone" or "openssl". It returns only if
        // exec failed, and the child then exits with 127, which runProgram reports as an ordinary
        // exit status.
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    if (pid < 0) throw std::runtime_error("fork failed");
    return pid;
}

bool accepting(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

} // namespace

// Blocks until the child ends. A child ended by a signal yields -1, and a failed exec yields 127.
int runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment,
               const fs::path& output) {
    pid_t pid = spawn(argv, extraEnvironment, output);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binding to port 0 lets the kernel choose an unused ephemeral port, which getsockname reads back.
// The socket is closed before returning, so the port is free only at that moment, and another
// process may take it before the server binds; start handles that by retrying.
int freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

void writeFile(const fs::path& path, const std::string& content) {
    // Creates any missing parent folders first. The ofstream is a temporary, so it is flushed and
    // closed at the end of the statement.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

DavServer::DavServer(DavOptions options) : m_options(std::move(options)) {
    // mkdtemp replaces the trailing XXXXXX in place with random characters and creates the folder
    // with owner-only permissions, so pattern holds the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "nubridge-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_dir = pattern;
    m_root = m_dir / "served";
    fs::create_directories(m_root);
    fs::create_directories(scratch());
    if (m_options.tls) {
        int rc = runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                             "/CN=127.0.0.1", "-addext", "subjectAltName=" + m_options.certificateNames, "-keyout",
                             (m_dir / "key.pem").string(), "-out", certificate().string()});
        if (rc != 0) throw std::runtime_error("openssl could not make a certificate");
    }
    // start needs m_root and, with TLS, both PEM files to exist already.
    start();
}

void DavServer::start() {
    // Tries up to five times, each time on a newly chosen port. Within one attempt the server is
    // checked every 50 ms, at most 300 times (about 15 seconds). An attempt ends early when rclone
    // exits, for example because the port was taken after freeLoopbackPort released it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freeLoopbackPort();
        std::vector<std::string> argv = {
            "rclone", "serve", "webdav", m_root.string(), "--addr",   "127.0.0.1:" + std::to_string(m_port),
            "--user", kUser,   "--pass", kPassword,       "--config", "/dev/null"};
        if (m_options.tls) {
            argv.insert(argv.end(), {"--cert", certificate().string(), "--key", (m_dir / "key.pem").string()});
        }
        if (!m_options.bandwidthLimit.empty()) argv.insert(argv.end(), {"--bwlimit", m_options.bandwidthLimit});
        m_pid = spawn(argv, {}, m_dir / "rclone.log");
        for (int i = 0; i < 300; ++i) {
            if (accepting(m_port)) return;
            int status = 0;
            // With WNOHANG, waitpid returns the pid only once the child has exited, and that call
            // also reaps it. m_pid is cleared so that kill below does not signal a reused pid.
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                break; // the port was taken in between: try another
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Ends and reaps a child that is still running but never accepted a connection. After an
        // early exit m_pid is already -1, so this does nothing.
        kill();
    }
    // Reached only after all five attempts failed; the log holds the output of every attempt.
    throw std::runtime_error("rclone serve webdav did not start; see " + (m_dir / "rclone.log").string());
}

// SIGKILL gives the server no chance to finish its work. waitpid reaps it so no zombie remains,
// and resetting m_pid makes a second call, such as the one from the destructor, do nothing.
void DavServer::kill() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
}

// Removal errors go into the error_code instead of being thrown, so the destructor never throws.
DavServer::~DavServer() {
    kill();
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
}

// Scheme, host and port only, with no trailing slash; callers append their own paths.
std::string DavServer::url() const {
    return std::string(m_options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
}

// The listener binds port 0 on loopback so the kernel picks a free port, with a backlog of 8. The
// port is read back before the thread starts, so url() is usable as soon as the constructor
// returns.
ScriptedServer::ScriptedServer(std::function<Answer(const std::string&)> script) : m_script(std::move(script)) {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listener, 8) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on loopback");
    m_port = ntohs(address.sin_port);
    // The thread captures this, so it must end before the members it reads are destroyed; the
    // destructor makes sure of that.
    m_thread = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
    // The order matters. The flag is set first so the serve loop and any stalling or streaming
    // answer stop. shutdown wakes the listener, and poll also times out every 100 ms. join waits
    // for the current client to finish, and only then is the descriptor closed, so serve never
    // polls a closed fd.
    m_stopping = true;
    shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    close(m_listener);
}

std::string ScriptedServer::url() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

// Returns a copy taken under the lock, because serve appends from its own thread.
std::vector<std::string> ScriptedServer::requests() {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Handles one client at a time. Each connection is read until its head and any declared body have
// arrived; its first line is recorded and passed to the script; the answer is written and the
// connection closed before the next accept.
void ScriptedServer::serve() {
    while (!m_stopping) {
        pollfd ready{m_listener, POLLIN, 0};
        // On a timeout or an error, loop back, so m_stopping is checked at least every 100 ms.
        if (poll(&ready, 1, 100) <= 0) continue;
        int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::string request;
        char buffer[4096];
        for (;;) {
            // The request is complete once the blank line ending the head is present and the bytes
            // after it reach the Content-Length. For example, a head ending at offset 100 with
            // Content-Length: 5 needs 109 bytes. Without that exact, case-sensitive header the
            // body counts as empty.
            auto end = request.find("\r\n\r\n");
            if (end != std::string::npos) {
                auto at = request.find("Content-Length: ");
                std::size_t body = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
                if (request.size() >= end + 4 + body) break;
            }
            ssize_t n = recv(client, buffer, sizeof buffer, 0);
            // A closed connection or an error ends reading with whatever has arrived, possibly
            // nothing, and that line is still recorded.
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        // The request line is everything before the first CRLF, for example "PROPFIND /x
        // HTTP/1.1"; with no CRLF it is the whole buffer.
        std::string line = request.substr(0, request.find("\r\n"));
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(line);
        }
        Answer answer = m_script(line);
        if (answer.streamBytes || answer.chunked) {
            stream(client, answer);
            close(client);
            continue;
        }
        // A stalling answer declares declaredLength but sends only body, and leaves out
        // Connection: close, so the client keeps waiting for the rest. For example, declaredLength
        // 100 with a 10-byte body leaves 90 bytes owed.
        std::size_t length = answer.stall ? answer.declaredLength : answer.body.size();
        std::string bytes = answer.head + "Content-Length: " + std::to_string(length) +
                            (answer.stall ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n") + answer.body;
        // MSG_NOSIGNAL makes a send to a client that has hung up return an error instead of
        // raising SIGPIPE in the test process.
        send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // The stall lasts until the server is destroyed. With dripIntervalMs set, one byte goes
        // out per interval, and a failed send means the client hung up. Without it, the loop only
        // sleeps 50 ms between checks of the flag.
        while (answer.stall && !m_stopping) {
            std::this_thread::sleep_for(std::chrono::milliseconds(answer.dripIntervalMs ? answer.dripIntervalMs : 50));
            if (answer.dripIntervalMs && send(client, "d", 1, MSG_NOSIGNAL) != 1) break;
        }
        close(client);
    }
}

// Sends the head with either chunked transfer encoding or streamBytes as the declared length, then
// repeats a 64 KiB block of 'x'. It stops when the count is reached, a send fails or the server
// stops; with streamBytes 0 it has no end.
void ScriptedServer::stream(int client, const Answer& answer) {
    std::string head = answer.head + (answer.chunked ? "Transfer-Encoding: chunked\r\n"
                                                     : "Content-Length: " + std::to_string(answer.streamBytes) + "\r\n") +
                       "Connection: close\r\n\r\n";
    if (send(client, head.data(), head.size(), MSG_NOSIGNAL) != ssize_t(head.size())) return;
    const std::string block(65536, 'x');
    char size[32];
    // %zx gives the chunk size in hex, so each chunk starts with "10000\r\n" for 65536 bytes.
    std::snprintf(size, sizeof size, "%zx\r\n", block.size());
    const std::string chunk = size + block + "\r\n";
    std::size_t sent = 0;
    while (!m_stopping && (answer.streamBytes == 0 || sent < answer.streamBytes)) {
        // With a declared length, the last piece is trimmed to what remains. For example,
        // streamBytes 100000 sends 65536 bytes and then 34464.
        std::size_t n = answer.streamBytes ? std::min(block.size(), answer.streamBytes - sent) : block.size();
        const std::string& bytes = answer.chunked ? chunk : block;
        // In chunked mode each round sends one whole chunk and counts it as a full block.
        if (answer.chunked) n = block.size();
        if (send(client, bytes.data(), answer.chunked ? bytes.size() : n, MSG_NOSIGNAL) <= 0) return;
        sent += n;
    }
    // The zero-size chunk and empty trailer end a chunked body. They are sent only when the loop
    // ends by count or by stopping, not after a failed send, which returns early.
    if (answer.chunked) send(client, "0\r\n\r\n", 5, MSG_NOSIGNAL);
}

namespace {
constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kApacheModules = "/usr/lib/apache2/modules";
} // namespace

// True only when the apache2 binary is executable and the DAV filesystem module exists at the
// fixed paths above.
bool ApacheDavServer::available() {
    return access(kApache, X_OK) == 0 && fs::exists(fs::path(kApacheModules) / "mod_dav_fs.so");
}

ApacheDavServer::ApacheDavServer() {
    std::string pattern = (fs::temp_directory_path() / "nubridge-apache-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_dir = pattern;
    // The folder is widened from mkdtemp's owner-only mode so others can read and enter it. This
    // lets the www-data user that Apache switches to when run as root reach htdocs and the lock
    // folder.
    fs::permissions(m_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(root());
    fs::create_directories(m_dir / "lock");
    fs::create_directories(scratch());
    // Builds the password file as user:hash. printf prints the user and the colon without a
    // newline, and openssl passwd -apr1 then prints the hash with its newline. Both outputs land
    // in htpasswd through spawn's output redirection.
    runProgram({"sh", "-c", std::string("printf '%s:' '") + kUser + "'; openssl passwd -apr1 '" + kPassword + "'"}, {},
               m_dir / "htpasswd");
    m_port = freeLoopbackPort();
    std::string modules = kApacheModules;
    std::string conf = "ServerRoot " + m_dir.string() + "\nListen 127.0.0.1:" + std::to_string(m_port) +
                       "\nServerName 127.0.0.1\nPidFile " + (m_dir / "httpd.pid").string() + "\nErrorLog " +
                       (m_dir / "error.log").string() + "\n";
    // When running as root, User and Group tell Apache which account to run its workers as;
    // handOver then gives that account the folders it must write.
    if (geteuid() == 0) conf += "User www-data\nGroup www-data\n";
    // Each name maps to <name>_module in mod_<name>.so; for example, dav_fs gives LoadModule
    // dav_fs_module with the path modules/mod_dav_fs.so.
    for (const char* module :
         {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_basic", "dav", "dav_fs"})
        conf += std::string("LoadModule ") + module + "_module " + modules + "/mod_" + module + ".so\n";
    // Only /dav gets DAV and basic authentication against htpasswd, so the files under htdocs/dav,
    // the folder root() names, are the ones the tests see. DavLockDB lives in the lock folder
    // created above.
    conf += "DocumentRoot " + (m_dir / "htdocs").string() + "\nDavLockDB " + (m_dir / "lock/DavLock").string() +
            "\n<Location /dav>\n Dav On\n AuthType Basic\n AuthName dav\n AuthUserFile " +
            (m_dir / "htpasswd").string() + "\n Require valid-user\n</Location>\n";
    writeFile(m_dir / "httpd.conf", conf);
    // Called before Apache starts so the created folders already belong to www-data when running
    // as root.
    handOver();
    m_pid = spawn({kApache, "-f", (m_dir / "httpd.conf").string(), "-DFOREGROUND"}, {}, m_dir / "apache.log");
    // Checks every 50 ms for up to 200 tries (about 10 seconds), then once more so that a server
    // that came up on the last try still passes. Unlike DavServer, there is no retry on another
    // port.
    for (int i = 0; i < 200 && !accepting(m_port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!accepting(m_port)) throw std::runtime_error("apache did not start; see " + (m_dir / "apache.log").string());
}

// Does nothing unless running as root and a www-data account exists. Walks htdocs and lock,
// changing the folders themselves as well as everything inside them.
void ApacheDavServer::handOver() const {
    if (geteuid() != 0) return;
    passwd* user = getpwnam("www-data");
    if (!user) return;
    for (const auto& path : {m_dir / "htdocs", m_dir / "lock"}) {
        chown(path.c_str(), user->pw_uid, user->pw_gid);
        for (const auto& e : fs::recursive_directory_iterator(path))
            chown(e.path().c_str(), user->pw_uid, user->pw_gid);
    }
}

// SIGTERM rather than SIGKILL lets Apache stop in an orderly way; waitpid reaps the main process
// before the folder is removed.
ApacheDavServer::~ApacheDavServer() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
}

} // namespace davtest
