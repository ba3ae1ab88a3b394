#pragma once

#include "cards/CardKit.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace qel {

// Both card kits over pcsc-lite. Each call is one APDU exchanged through
// SCardTransmit on an exclusive connection (T=0 or T=1); the APDUs carry the
// card's own command bytes:
//   Verify_Password   00 BA 0s 00 03 p1 p2 p3      (s: password set)
//   Write_Config      00 B4 00 aa nn + bytes
//   Read_Config       00 B6 00 aa nn               (answer: nn bytes + 90 00)
//   Set_Zone          00 B4 03 zz
//   Read_User_Zone    00 B2 hi lo nn               (answer: nn bytes + 90 00)
//   Write_User_Zone   00 B0 hi lo nn + bytes
// The contact kit connects to the reader it is given; the contactless kit
// takes the first reader whose name contains `contactlessReader` (or
// exactly `readerOverride`), ignoring the name it is given.
class PcscCardKit : public CardKit {
public:
    enum class Kind { Contact, Contactless };

    PcscCardKit(Kind kind, QString contactlessReader, QString readerOverride);
    ~PcscCardKit() override;

    uint32_t ListReaders(QStringList& names, const char*& failedCall) override;
    QString ServiceErrorText(uint32_t code) override;
    uint32_t InitReader() override;
    uint32_t PowerOn(const QByteArray& reader) override;
    uint32_t CardPresent() override;
    uint32_t VerifyPassword(uint8_t set, const uint8_t password[3]) override;
    uint32_t WriteConfig(uint8_t address, uint8_t length, const uint8_t* bytes) override;
    uint32_t ReadConfig(uint8_t address, uint8_t length, uint8_t* buffer) override;
    uint32_t SetZone(uint8_t zone) override;
    uint32_t ReadUserZone(uint16_t address, uint8_t length, uint8_t* buffer) override;
    uint32_t WriteUserZone(uint16_t address, uint8_t length, const uint8_t* bytes) override;
    void PowerOff() override;

private:
    // One exchange; `answer` receives the data without the status word,
    // which must be `expected` bytes long.
    uint32_t Transmit(const std::vector<uint8_t>& apdu, uint8_t* answer, size_t expected);

    Kind m_kind;
    QString m_contactlessReader;
    QString m_readerOverride;
    long m_context = 0;
    bool m_haveContext = false;
    long m_card = 0;
    bool m_connected = false;
    unsigned long m_protocol = 0;
};

} // namespace qel
