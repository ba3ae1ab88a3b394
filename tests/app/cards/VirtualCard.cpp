/*
 * Emulates a card behind a vpcd reader over TCP on loopback. insert() connects to the reader's
 * port and starts a thread that reads length-prefixed messages: one-byte messages are control
 * (power, reset, ATR request), longer ones go to answer(), which serves a small command set over a
 * configuration area and numbered user zones. Card state shared with the test thread, such as
 * config, user, passwords, counters and the fault switches, is read and changed under mutex.
 * remove() shuts the socket down so the thread's blocking read fails, then joins it.
 */
#include "VirtualCard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

const QByteArray kAtr = QByteArray::fromHex("3B021450");

// Big-endian: 0x9000 becomes the bytes 0x90, 0x00.
QByteArray Status(uint16_t sw) {
    QByteArray out(2, 0);
    out[0] = static_cast<char>(sw >> 8);
    out[1] = static_cast<char>(sw & 0xFF);
    return out;
}

// recv may return fewer bytes than asked, hence the loop; a closed peer (0) or an error gives
// false, which is how run() notices remove().
bool ReadAll(int fd, char* buffer, size_t length) {
    while (length > 0) {
        const ssize_t n = ::recv(fd, buffer, length, 0);
        if (n <= 0) return false;
        buffer += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// A two-byte big-endian length, then the message; MSG_NOSIGNAL turns a closed peer into a failed
// send instead of SIGPIPE.
bool Send(int fd, const QByteArray& message) {
    QByteArray framed(2, 0);
    framed[0] = static_cast<char>((message.size() >> 8) & 0xFF);
    framed[1] = static_cast<char>(message.size() & 0xFF);
    framed += message;
    return ::send(fd, framed.constData(), static_cast<size_t>(framed.size()), MSG_NOSIGNAL) == framed.size();
}

} // namespace

// zones * kZoneSize zero bytes, kZoneSize per zone.
VirtualCard::VirtualCard(int zones) : user(static_cast<size_t>(zones * kZoneSize), 0) {}

VirtualCard::~VirtualCard() {
    remove();
}

void VirtualCard::setIdentity(uint8_t serial) {
    std::lock_guard lock(mutex);
    // Bytes 0x10 to 0x17 get 0x40 plus their address, e.g. 0x10 holds 0x50; the last is then
    // overwritten with the serial.
    for (int a = 0x10; a < 0x18; ++a)
        config[static_cast<size_t>(a)] = static_cast<uint8_t>(0x40 + a);
    config[0x17] = serial;
}

void VirtualCard::openAccessRegisters() {
    // Sets every access byte pair 0x20 to 0x3F to 0xFF, which the user-zone write check requires
    // for its zone.
    for (int a = 0x20; a < 0x40; ++a) config[static_cast<size_t>(a)] = 0xFF;
}

QByteArray VirtualCard::userBytes(int offset, int length) {
    std::lock_guard lock(mutex);
    return QByteArray(reinterpret_cast<const char*>(user.data()) + offset, length);
}

bool VirtualCard::insert(uint16_t port) {
    // Drops any earlier connection first, so a second insert acts as taking the card out and
    // putting it back.
    remove();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    m_socket = fd;
    m_running = true;
    m_thread = std::thread([this] { run(); });
    return true;
}

void VirtualCard::remove() {
    // Shutdown before join wakes the thread's blocked recv; close only after join, so the thread
    // never reads a closed descriptor.
    if (m_socket >= 0) ::shutdown(m_socket, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    if (m_socket >= 0) ::close(m_socket);
    m_socket = -1;
    m_running = false;
}

void VirtualCard::run() {
    for (;;) {
        unsigned char length[2];
        if (!ReadAll(m_socket, reinterpret_cast<char*>(length), 2)) break;
        // A big-endian length of at most 65535; a length of 0 reads no body.
        QByteArray message((length[0] << 8) | length[1], 0);
        if (!message.isEmpty() && !ReadAll(m_socket, message.data(), static_cast<size_t>(message.size()))) break;
        if (message.size() == 1) {
            std::lock_guard lock(mutex);
            switch (message[0]) {
            case 0: // power off
            case 1: // power on
            case 2: // reset
                // Power and reset codes clear the selected zone and close configuration writes
                // until password 7 is verified again; code 4 answers with the ATR, other codes get
                // no reply.
                m_zone = -1;
                m_configOpen = false;
                break;
            case 4:
                if (!Send(m_socket, kAtr)) return;
                break;
            default:
                break;
            }
            continue;
        }
        QByteArray reply;
        {
            std::lock_guard lock(mutex);
            // With silentAfter at 0 or more, once that many APDUs have been counted every later
            // one gets no reply at all; -1 keeps the card answering.
            if (silentAfter >= 0 && apdus >= silentAfter) continue;
            ++apdus;
            reply = answer(message);
        }
        if (!Send(m_socket, reply)) break;
    }
    m_running = false;
}

// Runs under mutex. Needs at least four bytes with a first byte of 0; byte 4, when present, is the
// length lc and data starts at offset 5.
QByteArray VirtualCard::answer(const QByteArray& apdu) {
    const auto b = [&](int i) { return static_cast<uint8_t>(apdu.at(i)); };
    if (apdu.size() < 4 || b(0) != 0x00) return Status(0x6E00);
    const uint8_t ins = b(1), p1 = b(2), p2 = b(3);
    const int lc = apdu.size() > 4 ? b(4) : 0;
    const int data = 5;
    switch (ins) {
    case 0xBA: { // verify password
        // Exactly header, lc and three password bytes, with p1 selecting one of eight passwords;
        // every attempt on password 7 is recorded, even a wrong one.
        if (apdu.size() != 8 || lc != 3 || p1 > 7) return Status(0x6700);
        std::array<uint8_t, 3> given{b(5), b(6), b(7)};
        if (p1 == 7) verifyAttempts.push_back(given);
        if (given != passwords[p1]) return Status(0x6982);
        // Only password 7 opens configuration writes.
        if (p1 == 7) m_configOpen = true;
        return Status(0x9000);
    }
    case 0xB4:
        if (p1 == 0x03) { // select zone
            if (apdu.size() != 4 && !(apdu.size() == 5 && lc == 0)) return Status(0x6700);
            // The zone number p2 must be below the zone count, e.g. 0 or 1 for two zones.
            if (p2 >= static_cast<int>(user.size() / kZoneSize)) return Status(0x6B00);
            m_zone = p2;
            return Status(0x9000);
        }
        if (p1 == 0x00) { // write configuration
            // The length must be 5 + lc, password 7 must have been verified, and p2 + lc must stay
            // inside config.
            if (apdu.size() != data + lc) return Status(0x6700);
            if (!m_configOpen) return Status(0x6982);
            if (p2 + lc > static_cast<int>(config.size())) return Status(0x6B00);
            for (int i = 0; i < lc; ++i) config[static_cast<size_t>(p2 + i)] = b(data + i);
            ++configWrites;
            return Status(0x9000);
        }
        return Status(0x6B00);
    case 0xB6: { // read the configuration area
        if (apdu.size() != 5 || p1 != 0x00) return Status(0x6700);
        if (p2 + lc > static_cast<int>(config.size())) return Status(0x6B00);
        QByteArray out(reinterpret_cast<const char*>(config.data()) + p2, lc);
        return out + Status(0x9000);
    }
    case 0xB2: { // read user zone
        // The address is p1:p2 big-endian, e.g. 0x01, 0x10 gives 0x110; a zone must be selected
        // and the range kept inside one zone.
        const int address = (p1 << 8) | p2;
        if (apdu.size() != 5) return Status(0x6700);
        if (m_zone < 0 || address + lc > kZoneSize) return Status(0x6B00);
        QByteArray out(reinterpret_cast<const char*>(user.data()) + m_zone * kZoneSize + address, lc);
        return out + Status(0x9000);
    }
    case 0xB0: { // write user zone
        const int address = (p1 << 8) | p2;
        if (apdu.size() != data + lc) return Status(0x6700);
        if (m_zone < 0 || address + lc > kZoneSize) return Status(0x6B00);
        const size_t reg = static_cast<size_t>(0x20 + 2 * m_zone);
        // The selected zone's access pair sits at 0x20 + 2 * zone, e.g. zone 1 at 0x22 and 0x23,
        // and both must be 0xFF.
        if (config[reg] != 0xFF || config[reg + 1] != 0xFF) return Status(0x6982);
        // Once userWrites reaches failWritesAfter, every write reports 0x6581; with
        // keepRefusedWrite set the data is still stored while the failure is reported.
        if (failWritesAfter >= 0 && userWrites >= failWritesAfter) {
            if (keepRefusedWrite)
                std::memcpy(user.data() + m_zone * kZoneSize + address, apdu.constData() + data, static_cast<size_t>(lc));
            return Status(0x6581);
        }
        std::memcpy(user.data() + m_zone * kZoneSize + address, apdu.constData() + data, static_cast<size_t>(lc));
        ++userWrites;
        return Status(0x9000);
    }
    default:
        // Any other instruction gets 0x6D00.
        return Status(0x6D00);
    }
}
