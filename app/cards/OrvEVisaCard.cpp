/*
 * Connects the contact card through its card kit. Each Open or VerifyConfigPassword powers the
 * card down, resolves the reader name, initialises the kit's reader and powers the card on. Open
 * then leaves the presence, passcode and configuration steps to FinishOpen, with the contact
 * card's configuration passwords. VerifyConfigPassword instead marks the card powered and tries
 * password set 7 itself. Destroying the object powers the card down.
 */
#include "cards/OrvEVisaCard.h"

#include "core/QelException.h"
#include "keys/KeyFile.h"

#include <utility>

namespace qel {

OrvEVisaCard::OrvEVisaCard(std::unique_ptr<CardKit> kit, QString reader)
    : OrvCard(std::move(kit)), m_reader(std::move(reader)) {}

OrvEVisaCard::~OrvEVisaCard() {
    PowerDown();
}

void OrvEVisaCard::SelectZone(int zone) {
    SelectZoneThroughKit(zone);
}

void OrvEVisaCard::PowerDown() {
    PowerDownThroughKit();
}

// The first reader of the smart-card service's catalogue, in the ANSI code
// page, unless the user named one.
QByteArray OrvEVisaCard::ReaderName() {
    // A reader given to the constructor wins over CardSettings::readerOverride. The service is
    // asked only when both are empty.
    const QString chosen = m_reader.isEmpty() ? CardConfig().readerOverride : m_reader;
    QString name = chosen;
    if (name.isEmpty()) {
        QStringList names;
        const char* failedCall = "SCardListReaders";
        if (uint32_t rc = m_kit->ListReaders(names, failedCall)) {
            const QString text = m_kit->ServiceErrorText(rc);
            if (text.isEmpty()) throw qel_exception(0, "%s failed", failedCall);
            throw qel_exception(0, "%s: %s", failedCall, qUtf8Printable(text));
        }
        if (names.isEmpty()) throw qel_exception(0, "Could not find the smart card reader name in the catalog.");
        name = names.first();
    }
    // pcsc-lite names its readers in UTF-8, whatever the locale.
    return name.toUtf8();
}

void OrvEVisaCard::PowerUp() {
    // Powering down first makes every power-up start from a fresh connection rather than leaving
    // an earlier one open.
    PowerDown();
    const QByteArray reader = ReaderName();
    if (m_kit->InitReader()) throw qel_exception(0, "Failed initializing the card reader.");
    if (m_kit->PowerOn(reader)) {
        throw qel_exception(0, "Failed powering on the card.");
    }
}

void OrvEVisaCard::Open(std::u16string_view text, bool prepareForWrite) {
    PowerUp();
    FinishOpen(text, prepareForWrite, CardConfig().contactConfigPasswords);
}

bool OrvEVisaCard::VerifyConfigPassword(const uint8_t password[3]) {
    PowerUp();
    powered = true;
    return m_kit->VerifyPassword(7, password) == 0;
}

} // namespace qel
