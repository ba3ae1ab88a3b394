#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>

// The machine's one pcscd with a vpcd reader pair, for the card tests.
// pcscd's socket is fixed, so one daemon serves every test: start() takes a
// machine-wide lock (held until the object goes, so card tests of several
// build trees never meet), starts pcscd with a vpcd configuration of its own
// when none answers, and stops only the daemon it started.
class PcscTestStack {
public:
    PcscTestStack() = default;
    ~PcscTestStack();

    // False with the reason when no usable pcscd could be had.
    bool start(QString& why);

    // vpcd's readers: index 0 ("... 00 00") and 1 ("... 00 01").
    QString readerName(int index) const;
    uint16_t port(int index) const { return static_cast<uint16_t>(m_basePort + index); }

    // Waits until the reader reports a card (or none).
    bool waitForCard(int index, bool present, int milliseconds = 10000) const;

private:
    bool findReaders();

    int m_lock = -1;
    std::unique_ptr<QTemporaryDir> m_configDir;
    std::unique_ptr<QProcess> m_pcscd;
    QString m_readerBase;
    uint16_t m_basePort = 0;
};
