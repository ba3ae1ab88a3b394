// A key server client for the tests, on the program's own client code, with
// the key bytes in view (dvx only ever shows them inside key files).
//
// usage: keyserver_client HOST:PORT USER escrow NAME HEXKEY
//        keyserver_client HOST:PORT USER retrieve NAME     (prints the key in hex)
//        keyserver_client HOST:PORT USER list              (one name a line)
// HOST may be tls://HOST; KEYSERVER_CERT_SHA256 in the environment then
// pins the server's certificate. The key server password is the first line
// of standard input. Exit code 0 on success; otherwise 1 and "error CODE" on
// standard error.

#include "core/QelException.h"
#include "escrow/CommManager.h"
#include "escrow/KeyServerRequests.h"

#include <qel/CryptoModule.h>

#include <QString>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: keyserver_client HOST:PORT USER escrow NAME HEXKEY | retrieve NAME | list\n", stderr);
        return 2;
    }
    const QString server = QString::fromUtf8(argv[1]);
    const qsizetype colon = server.lastIndexOf(u':');
    const std::string command = argv[3];
    std::string password;
    std::getline(std::cin, password);
    try {
        qel::CommManager connection;
        qel::CryptoModule session(true);
        connection.setPinnedCertificate(qEnvironmentVariable("KEYSERVER_CERT_SHA256"));
        connection.Connect(server.left(colon), server.mid(colon + 1));
        qel::KeyServerLogin(connection, QString::fromUtf8(argv[2]).toStdU16String(),
                            QString::fromStdString(password).toStdU16String(), session);
        if (command == "escrow" && argc == 6) {
            const QByteArray key = QByteArray::fromHex(argv[5]);
            if (key.size() != 32) return 2;
            qel::EscrowKeyRequest(connection, session, QString::fromUtf8(argv[4]),
                                  reinterpret_cast<const uint8_t*>(key.constData()));
        } else if (command == "retrieve" && argc == 5) {
            qel::SecureBytes key;
            qel::RetrieveKeyRequest(connection, session, QString::fromUtf8(argv[4]), key);
            std::printf(
                "%s\n",
                QByteArray(reinterpret_cast<const char*>(key.data()), qsizetype(key.size())).toHex().constData());
        } else if (command == "list" && argc == 4) {
            QStringList names;
            qel::ListKeysRequest(connection, session, names);
            for (const QString& n : names)
                std::printf("%s\n", qUtf8Printable(n));
        } else {
            return 2;
        }
    } catch (const qel_exception& e) {
        std::fprintf(stderr, "error %u %s\n", e.code(), qUtf8Printable(e.message()));
        return 1;
    }
    return 0;
}
