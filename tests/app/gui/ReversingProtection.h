#pragma once

#include "core/SecureBytes.h"
#include "platform/DataProtection.h"

#include <QByteArray>
#include <QString>

#include <algorithm>

// Protection that needs no keyring for the window's tests: the blob is the
// secret turned over.
class ReversingProtection : public qel::DataProtection {
public:
    QByteArray Protect(const qel::SecureBytes& data, const QString&) override {
        QByteArray blob(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
        std::reverse(blob.begin(), blob.end());
        return blob;
    }
    qel::SecureBytes Unprotect(const QByteArray& blob, const QString&) override {
        qel::SecureBytes out;
        for (auto it = blob.crbegin(); it != blob.crend(); ++it)
            out.push_back(static_cast<uint8_t>(*it));
        return out;
    }
};
