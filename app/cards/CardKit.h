#pragma once

#include <QByteArray>
#include <QStringList>

#include <cstdint>

namespace qel {

// The calls a card kit offers the card classes: one exchange with the card
// each, 0 for success and otherwise the card's status word as a number
// (0x6982: a refused password) or the smart-card service's code. The
// contact and the contactless kit offer the same calls (the contactless one
// has no InitReader of its own and picks its reader itself), so the card
// classes talk to either through this one interface, and tests can put a
// card of memory behind it.
class CardKit {
public:
    virtual ~CardKit() = default;

    // The reader names of the smart-card service, in its order. On failure
    // `failedCall` names the service call that failed ("SCardEstablishContext"
    // or "SCardListReaders") and the service's code is returned.
    virtual uint32_t ListReaders(QStringList& names, const char*& failedCall) = 0;
    // The service's text for one of its codes.
    virtual QString ServiceErrorText(uint32_t code) = 0;

    virtual uint32_t InitReader() = 0;
    // Connects to the reader. A reader without a card is no failure: the
    // result is 0 and CardPresent then says that no card is there.
    virtual uint32_t PowerOn(const QByteArray& reader) = 0;
    virtual uint32_t CardPresent() = 0;
    virtual uint32_t VerifyPassword(uint8_t set, const uint8_t password[3]) = 0;
    virtual uint32_t WriteConfig(uint8_t address, uint8_t length, const uint8_t* bytes) = 0;
    // Reads the configuration area; a kit without the call answers as a
    // card does to an instruction it does not know.
    virtual uint32_t ReadConfig(uint8_t /*address*/, uint8_t /*length*/, uint8_t* /*buffer*/) { return 0x6D00; }
    virtual uint32_t SetZone(uint8_t zone) = 0;
    virtual uint32_t ReadUserZone(uint16_t address, uint8_t length, uint8_t* buffer) = 0;
    virtual uint32_t WriteUserZone(uint16_t address, uint8_t length, const uint8_t* bytes) = 0;
    // Disconnects, powering the card off, and ends the service context.
    virtual void PowerOff() = 0;
};

} // namespace qel
