/*
 * Implements the card kit over the pcsc-lite client. InitReader opens a service context and keeps
 * it. PowerOn connects exclusively to one reader; for the contactless kind it opens the context
 * and picks the reader itself. Every later command becomes an APDU sent through Transmit.
 * Connecting and transmitting run under WithDeadline; when a call outlives the deadline, its
 * handle and context pass to the worker, and the kit clears its flags so that PowerOff leaves them
 * alone.
 */
#include "cards/PcscCardKit.h"

#include "cards/CardSettings.h"
#include "core/QelException.h"

#include <PCSC/winscard.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace qel {

namespace {

// These status words go back to the caller as they are; the wrong-length word also covers a
// response too short for the status or for the expected data.
constexpr uint32_t kWrongLength = 0x6700;
constexpr uint32_t kStatusOk = 0x9000;
constexpr uint32_t kTimeout = 1460; // the timeout period expired

// Service results are a signed LONG; the kit reports the same bit pattern unsigned, so success
// stays 0.
uint32_t Code(LONG rc) {
    return static_cast<uint32_t>(rc);
}

// One call of the card service that may wait on the card, run on a worker
// so that the caller waits no longer than the deadline. pcscd waits for a
// card that stops answering as long as the card stays in the reader, and
// the service's client holds the context meanwhile: a call given up on
// cannot be cancelled, nor its connection closed. The worker then keeps
// both, and closes them if the call ever returns; the caller gets an
// error that says what happened.
struct Exchange {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    // The caller sets this once it gives up. The worker reads it under the lock to decide whether
    // it must close the connection and context itself.
    bool abandoned = false;
    LONG rc = SCARD_S_SUCCESS;
};

LONG WithDeadline(std::function<LONG()> call, std::function<void()> closeIfAbandoned) {
    auto exchange = std::make_shared<Exchange>();
    std::thread([exchange, call = std::move(call), closeIfAbandoned = std::move(closeIfAbandoned)] {
        const LONG rc = call();
        std::unique_lock guard(exchange->lock);
        exchange->done = true;
        exchange->rc = rc;
        if (exchange->abandoned) {
            guard.unlock();
            closeIfAbandoned();
            return;
        }
        exchange->ended.notify_all();
    }).detach();
    const int deadline = std::max(1, CardConfig().exchangeDeadlineMs);
    std::unique_lock guard(exchange->lock);
    if (exchange->ended.wait_for(guard, std::chrono::milliseconds(deadline), [&] { return exchange->done; }))
        return exchange->rc;
    // Setting abandoned under the lock hands the resources over. A worker that finishes later sees
    // the flag and closes them; one that finished earlier had set done, and the wait would have
    // returned its result.
    exchange->abandoned = true;
    guard.unlock();
    // The message rounds the deadline up to whole seconds: 2500 ms gives (2500 + 999) / 1000 = 3.
    throw qel_exception(kTimeout,
                        "The card did not answer within %d seconds and was given up. Take it out of the reader "
                        "and put it in again.",
                        (deadline + 999) / 1000);
}

} // namespace

PcscCardKit::PcscCardKit(Kind kind, QString contactlessReader, QString readerOverride)
    : m_kind(kind), m_contactlessReader(std::move(contactlessReader)), m_readerOverride(std::move(readerOverride)) {}

PcscCardKit::~PcscCardKit() {
    PowerOff();
}

// Uses a short-lived context of its own, released before the names are parsed. It works before
// InitReader and leaves the kit's context untouched. No readers at all is success with an empty
// list.
uint32_t PcscCardKit::ListReaders(QStringList& names, const char*& failedCall) {
    names.clear();
    SCARDCONTEXT context = 0;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (rc != SCARD_S_SUCCESS) {
        failedCall = "SCardEstablishContext";
        return Code(rc);
    }
    // The reader list comes in one buffer of 1024 characters, as the card
    // kits have always asked for it.
    char buffer[1024];
    DWORD length = sizeof buffer;
    rc = SCardListReaders(context, nullptr, buffer, &length);
    SCardReleaseContext(context);
    if (rc == SCARD_E_NO_READERS_AVAILABLE) return 0;
    if (rc != SCARD_S_SUCCESS) {
        failedCall = "SCardListReaders";
        return Code(rc);
    }
    // The buffer holds NUL-terminated names, and an empty name ends the list. For "A\0B\0\0" the
    // loop adds A at index 0 and B at index 2, then stops at index 4.
    for (DWORD i = 0; i < length && buffer[i];) {
        const QString name = QString::fromUtf8(buffer + i);
        names << name;
        i += static_cast<DWORD>(qstrlen(buffer + i)) + 1;
    }
    return 0;
}

QString PcscCardKit::ServiceErrorText(uint32_t code) {
    const char* text = pcsc_stringify_error(static_cast<LONG>(code));
    return text ? QString::fromLocal8Bit(text) : QString();
}

uint32_t PcscCardKit::InitReader() {
    if (m_haveContext) return 0;
    SCARDCONTEXT context = 0;
    const LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (rc != SCARD_S_SUCCESS) return Code(rc);
    m_context = context;
    m_haveContext = true;
    return 0;
}

uint32_t PcscCardKit::PowerOn(const QByteArray& reader) {
    QByteArray name = reader;
    if (m_kind == Kind::Contactless) {
        // This kit has no InitReader of its own: its power-on opens the
        // service and picks its reader.
        if (uint32_t rc = InitReader()) return rc;
        QStringList names;
        const char* failedCall = nullptr;
        if (uint32_t rc = ListReaders(names, failedCall)) return rc;
        name.clear();
        for (const QString& candidate : names) {
            // A non-empty readerOverride must equal a whole name; otherwise the first name
            // containing contactlessReader is taken.
            const bool match = m_readerOverride.isEmpty() ? candidate.contains(m_contactlessReader)
                                                          : candidate == m_readerOverride;
            if (match) {
                name = candidate.toUtf8();
                break;
            }
        }
        if (name.isEmpty()) return Code(SCARD_E_UNKNOWN_READER);
    }
    if (!m_haveContext) return Code(SCARD_E_INVALID_HANDLE);
    // The handle and protocol live in shared storage because the worker may still write them after
    // the caller has given up.
    auto connection = std::make_shared<std::pair<SCARDHANDLE, DWORD>>(0, 0);
    const auto context = static_cast<SCARDCONTEXT>(m_context);
    LONG rc = SCARD_S_SUCCESS;
    try {
        rc = WithDeadline(
            [context, name, connection] {
                return SCardConnect(context, name.constData(), SCARD_SHARE_EXCLUSIVE,
                                    SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &connection->first, &connection->second);
            },
            [context, connection] {
                if (connection->first) SCardDisconnect(connection->first, SCARD_UNPOWER_CARD);
                SCardReleaseContext(context);
            });
    } catch (...) {
        m_haveContext = false; // the worker has it now
        throw;
    }
    const SCARDHANDLE card = connection->first;
    const DWORD protocol = connection->second;
    // A missing or removed card is not an error here. The kit simply stays unconnected, and
    // CardPresent then answers no card.
    if (rc == SCARD_E_NO_SMARTCARD || rc == SCARD_W_REMOVED_CARD) return 0;
    if (rc != SCARD_S_SUCCESS) return Code(rc);
    m_card = card;
    m_protocol = protocol;
    m_connected = true;
    return 0;
}

uint32_t PcscCardKit::CardPresent() {
    if (!m_connected) return Code(SCARD_E_NO_SMARTCARD);
    char reader[256];
    DWORD readerLength = sizeof reader;
    DWORD state = 0, protocol = 0;
    BYTE atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof atr;
    const LONG rc = SCardStatus(static_cast<SCARDHANDLE>(m_card), reader, &readerLength, &state, &protocol, atr,
                                &atrLength);
    if (rc != SCARD_S_SUCCESS) return Code(rc);
    return (state & SCARD_PRESENT) ? 0 : Code(SCARD_E_NO_SMARTCARD);
}

uint32_t PcscCardKit::Transmit(const std::vector<uint8_t>& apdu, uint8_t* answer, size_t expected) {
    if (!m_connected) return Code(SCARD_E_NO_SMARTCARD);
    // The worker's copies; wiped by whoever holds them last.
    struct Buffers {
        std::vector<uint8_t> apdu;
        BYTE response[258] = {};
        DWORD responseLength = sizeof response;
        ~Buffers() {
            std::fill(apdu.begin(), apdu.end(), 0);
            std::fill(std::begin(response), std::end(response), 0);
        }
    };
    auto buffers = std::make_shared<Buffers>();
    buffers->apdu = apdu;
    // The protocol chosen at connect selects the protocol control information; anything other than
    // T=1 is sent as T=0.
    const SCARD_IO_REQUEST* pci = m_protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    const auto card = static_cast<SCARDHANDLE>(m_card);
    const auto context = static_cast<SCARDCONTEXT>(m_context);
    LONG rc = SCARD_S_SUCCESS;
    try {
        rc = WithDeadline(
            [card, pci, buffers] {
                return SCardTransmit(card, pci, buffers->apdu.data(), static_cast<DWORD>(buffers->apdu.size()),
                                     nullptr, buffers->response, &buffers->responseLength);
            },
            [card, context] {
                // This runs only after the deadline has passed: the worker then owns the handle
                // and context and closes both once the exchange returns.
                SCardDisconnect(card, SCARD_UNPOWER_CARD);
                SCardReleaseContext(context);
            });
    } catch (...) {
        // The connection and the context are the worker's now.
        m_connected = false;
        m_haveContext = false;
        throw;
    }
    if (rc != SCARD_S_SUCCESS) return Code(rc);
    const BYTE* response = buffers->response;
    const DWORD responseLength = buffers->responseLength;
    if (responseLength < 2) return kWrongLength;
    // The status word is the last two response bytes, high byte first: a response ending 90 00
    // gives 0x9000.
    const uint32_t status = (uint32_t(response[responseLength - 2]) << 8) | response[responseLength - 1];
    if (status != kStatusOk) return status;
    // Data beyond expected is dropped, and fewer bytes than expected is a length error. With
    // expected 0, answer is never written, so callers pass null.
    if (responseLength - 2 < expected) return kWrongLength;
    for (size_t i = 0; i < expected; ++i) answer[i] = response[i];
    return 0;
}

uint32_t PcscCardKit::VerifyPassword(uint8_t set, const uint8_t password[3]) {
    // Only the low three bits of set reach P1, so set 7 gives P1 0x07.
    return Transmit({0x00, 0xBA, static_cast<uint8_t>(set & 0x07), 0x00, 0x03, password[0], password[1], password[2]},
                    nullptr, 0);
}

uint32_t PcscCardKit::WriteConfig(uint8_t address, uint8_t length, const uint8_t* bytes) {
    std::vector<uint8_t> apdu{0x00, 0xB4, 0x00, address, length};
    apdu.insert(apdu.end(), bytes, bytes + length);
    return Transmit(apdu, nullptr, 0);
}

uint32_t PcscCardKit::ReadConfig(uint8_t address, uint8_t length, uint8_t* buffer) {
    return Transmit({0x00, 0xB6, 0x00, address, length}, buffer, length);
}

uint32_t PcscCardKit::SetZone(uint8_t zone) {
    return Transmit({0x00, 0xB4, 0x03, zone}, nullptr, 0);
}

uint32_t PcscCardKit::ReadUserZone(uint16_t address, uint8_t length, uint8_t* buffer) {
    // The 16-bit address is split into P1 and P2: 0x0180 gives P1 0x01 and P2 0x80.
    return Transmit({0x00, 0xB2, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address & 0xFF), length},
                    buffer, length);
}

uint32_t PcscCardKit::WriteUserZone(uint16_t address, uint8_t length, const uint8_t* bytes) {
    std::vector<uint8_t> apdu{0x00, 0xB0, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address & 0xFF),
                              length};
    apdu.insert(apdu.end(), bytes, bytes + length);
    const uint32_t rc = Transmit(apdu, nullptr, 0);
    // The command carried the bytes being written, so it is zeroed before the vector is freed; the
    // worker's copy is wiped by Buffers.
    for (uint8_t& b : apdu) b = 0;
    return rc;
}

void PcscCardKit::PowerOff() {
    // The flags make a repeated call do nothing. After an abandoned exchange both flags are
    // already false, so the worker's handle and context are left to it.
    if (m_connected) SCardDisconnect(static_cast<SCARDHANDLE>(m_card), SCARD_UNPOWER_CARD);
    m_connected = false;
    if (m_haveContext) SCardReleaseContext(static_cast<SCARDCONTEXT>(m_context));
    m_haveContext = false;
}

} // namespace qel
