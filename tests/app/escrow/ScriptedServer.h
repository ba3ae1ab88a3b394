#pragma once

// A one-connection TCP server on a free loopback port whose behaviour is a
// function of the test: it reads what the client sends and answers bytes
// of its own choosing, so every answer a real server could give (and many
// it should not) can be shown to the client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

class ScriptedServer {
public:
    using Bytes = std::vector<uint8_t>;
    // The script gets the accepted socket; it closes when the script returns.
    using Script = std::function<void(ScriptedServer&)>;

    explicit ScriptedServer(Script script) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen, 4);
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this, script] {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return;
            m_conn = ::accept(m_listen, nullptr, nullptr);
            if (m_conn < 0) return;
            script(*this);
            ::close(m_conn);
        });
    }
    ~ScriptedServer() {
        m_thread.join();
        ::close(m_listen);
    }

    uint16_t port() const { return m_port; }

    // Reads exactly n bytes (fewer when the client closes first).
    Bytes Read(size_t n) {
        Bytes b(n);
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(m_conn, b.data() + got, n - got, 0);
            if (r <= 0) break;
            got += size_t(r);
        }
        b.resize(got);
        return b;
    }
    // One whole frame as the client sent it: header and payload.
    Bytes ReadFrame() {
        Bytes frame = Read(12);
        if (frame.size() < 12) return frame;
        const Bytes payload = Read(Get(frame.data() + 4));
        frame.insert(frame.end(), payload.begin(), payload.end());
        return frame;
    }
    void Write(const Bytes& b) { ::send(m_conn, b.data(), b.size(), MSG_NOSIGNAL); }
    // Waits until the client closes its side.
    void WaitForClose() {
        uint8_t c;
        while (::recv(m_conn, &c, 1, 0) > 0) {
        }
    }

    static Bytes Header(uint32_t type, uint32_t length, uint32_t status = 0) {
        Bytes h;
        for (uint32_t v : {type, length, status})
            for (int shift : {24, 16, 8, 0}) h.push_back(uint8_t(v >> shift));
        return h;
    }
    static Bytes Frame(uint32_t type, const Bytes& payload, uint32_t status = 0) {
        Bytes f = Header(type, uint32_t(payload.size()), status);
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    }
    static uint32_t Get(const uint8_t* p) {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }

private:
    int m_listen = -1;
    int m_conn = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};
