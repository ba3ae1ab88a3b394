#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// A card of memory for the tests, reached through the real pcsc-lite stack:
// it connects to a vpcd reader of pcscd as vpcd's virtual card (each message
// a 2-byte big-endian length and its bytes; one byte is a control: 0 power
// off, 1 power on, 2 reset, 4 asks for the ATR; anything longer is an APDU
// and gets one answer) and carries out the card's commands over its own
// memory:
//   00 BA 0s 00 03 ppp   verify password set s (69 82 when wrong)
//   00 B4 00 aa nn ...   write the configuration area (set 7 verified)
//   00 B4 03 zz          select a user zone
//   00 B6 00 aa nn       read the configuration area
//   00 B2 hi lo nn       read from the selected zone
//   00 B0 hi lo nn ...   write to it (its access register must be FF FF)
// Connecting is putting the card into the reader; disconnecting takes it out.
class VirtualCard {
public:
    static constexpr int kZoneSize = 128;

    explicit VirtualCard(int zones = 8);
    ~VirtualCard();

    // Connects to vpcd's port on this machine; false when nobody listens.
    bool insert(uint16_t port);
    void remove();
    bool inserted() const { return m_running; }

    // The card's memory; change it only while the card is not inserted, or
    // under the lock.
    std::mutex mutex;
    std::vector<uint8_t> user;                   // zones × 128 bytes
    std::array<uint8_t, 256> config{};           // access registers at 0x20 + 2 × zone
    std::array<std::array<uint8_t, 3>, 8> passwords{};
    // What the card was asked: verified password sets in order (accepted or
    // not), and how many user-zone writes it carried out.
    std::vector<std::array<uint8_t, 3>> verifyAttempts;
    int userWrites = 0;
    int apdus = 0;
    int configWrites = 0;
    // Refuse every user-zone write after this many (-1: never); with
    // keepRefusedWrite the refused write has changed the memory all the
    // same, as a card that fails half way through a write does.
    int failWritesAfter = -1;
    bool keepRefusedWrite = false;
    // Stop answering after this many APDUs (-1: never): the card stays in
    // the reader and reads what it is sent, but says nothing more.
    int silentAfter = -1;

    // Bytes of the user memory from `offset`.
    QByteArray userBytes(int offset, int length);
    // The lot history code the maker writes into the configuration area
    // (0x10 to 0x17), ending in `serial`; a card left without one reads
    // zeros there.
    void setIdentity(uint8_t serial);
    // Opens every zone for writing, as a card prepared once before.
    void openAccessRegisters();

private:
    void run();
    QByteArray answer(const QByteArray& apdu);

    int m_socket = -1;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    int m_zone = -1;
    bool m_configOpen = false;
};
