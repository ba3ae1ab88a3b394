// The key server under load: 50 clients at once, each in a loop of
// connect, login, retrieve one key, disconnect (what Download Key does),
// against a drovanix-keyserver started here on loopback. Prints the rate of
// completed login+retrieve round trips and the latency percentiles.
//
// --escrow makes every round trip an escrow of one of five key names
// (login+escrow, so clients of one user overwrite each other's rows);
// --database URL puts the store in PostgreSQL and --servers N starts N
// servers on it, the clients spread over them in turn.
//
// --tls speaks TLS 1.3 to the servers (their own certificate, pinned);
// without it they serve the bare protocol (--plain). All clients come from
// one loopback address, so the servers allow it every connection.
//
// usage: bench_keyserver <drovanix-keyserver> [clients] [seconds] [users]
//                        [--escrow] [--tls] [--database URL] [--servers N]

#include "core/QelException.h"
#include "escrow/CommManager.h"
#include "escrow/KeyServerRequests.h"

#include <qel/CryptoModule.h>

#include <QDir>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const QByteArray kComponents = "bench holder component\n";

bool Tool(const QString& program, const QStringList& args, const QByteArray& input) {
    QProcess p;
    p.start(program, args);
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(60000);
    if (p.exitCode() != 0) std::fprintf(stderr, "%s\n", p.readAllStandardError().constData());
    return p.exitCode() == 0;
}

std::u16string U16(const QString& s) {
    return s.toStdU16String();
}

} // namespace

int main(int argc, char** argv) {
    std::vector<const char*> positional;
    bool escrow = false;
    QStringList database;
    int serverCount = 1;
    bool tls = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tls")
            tls = true;
        else if (a == "--escrow")
            escrow = true;
        else if (a == "--database" && i + 1 < argc)
            database = {QStringLiteral("--database"), QString::fromLocal8Bit(argv[++i])};
        else if (a == "--servers" && i + 1 < argc)
            serverCount = std::max(1, std::atoi(argv[++i]));
        else
            positional.push_back(argv[i]);
    }
    if (positional.empty()) {
        std::fputs("usage: bench_keyserver <drovanix-keyserver> [clients] [seconds] [users] [--escrow] "
                   "[--tls] [--database URL] [--servers N]\n",
                   stderr);
        return 2;
    }
    const QString program = QString::fromLocal8Bit(positional[0]);
    const int clients = positional.size() > 1 ? std::atoi(positional[1]) : 50;
    const int seconds = positional.size() > 2 ? std::atoi(positional[2]) : 10;
    const int users = positional.size() > 3 ? std::atoi(positional[3]) : 10;

    QTemporaryDir tmp;
    const QString dir = tmp.filePath(QStringLiteral("ks"));
    if (!Tool(program, QStringList{"init", dir, "--holder", "bench", "--components-stdin"} + database, kComponents))
        return 1;
    for (int u = 0; u < users; ++u)
        if (!Tool(program,
                  QStringList{"add-user", dir, "--user", QStringLiteral("user%1").arg(u), "--components-stdin",
                              "--password-stdin"} +
                      database,
                  kComponents + "password of user " + QByteArray::number(u) + "\n"))
            return 1;
    // The servers share DIR's master key file (and the database).
    std::vector<std::unique_ptr<QProcess>> servers;
    QStringList ports;
    QString pin;
    for (int i = 0; i < serverCount; ++i) {
        auto& server = servers.emplace_back(std::make_unique<QProcess>());
        server->start(program, QStringList{"serve", dir, "--listen", "127.0.0.1:0", "--components-stdin",
                                           "--connections-per-address", "512"} +
                                   (tls ? QStringList{} : QStringList{"--plain"}) + database);
        server->write(kComponents);
        server->closeWriteChannel();
        if (!server->waitForReadyRead(30000)) return 1;
        const QByteArray line = server->readLine().trimmed();
        ports << QString::fromLatin1(line.mid(line.lastIndexOf(':') + 1));
        if (tls) {
            // "... SHA-256 fingerprint AB:CD:..." on standard error.
            server->setReadChannel(QProcess::StandardError);
            if (!server->canReadLine() && !server->waitForReadyRead(30000)) return 1;
            const QByteArray note = server->readLine().trimmed();
            pin = QString::fromLatin1(note.mid(note.lastIndexOf(' ') + 1));
        }
    }

    // Every user escrows a few keys first.
    std::atomic<unsigned> turn{0};
    const auto session = [&](int u, const std::function<void(qel::CommManager&, qel::CryptoModule&)>& request) {
        qel::CommManager c;
        qel::CryptoModule key(true);
        c.setPinnedCertificate(pin);
        c.Connect(tls ? QStringLiteral("tls://127.0.0.1") : QStringLiteral("127.0.0.1"),
                  ports[int(turn++ % unsigned(ports.size()))]);
        qel::KeyServerLogin(c, U16(QStringLiteral("user%1").arg(u)), U16(QStringLiteral("password of user %1").arg(u)),
                            key);
        request(c, key);
    };
    for (int u = 0; u < users; ++u)
        for (int k = 0; k < 5; ++k) {
            uint8_t bytes[32];
            for (int i = 0; i < 32; ++i)
                bytes[i] = uint8_t(u * 31 + k * 7 + i);
            session(u, [&](qel::CommManager& c, qel::CryptoModule& key) {
                qel::EscrowKeyRequest(c, key, QStringLiteral("Key %1").arg(k), bytes);
            });
        }

    std::atomic<bool> stop{false};
    std::atomic<long> failures{0};
    std::mutex lock;
    std::vector<double> latencies;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int t = 0; t < clients; ++t)
        threads.emplace_back([&, t] {
            std::vector<double> mine;
            for (int n = 0; !stop; ++n) {
                const auto begin = Clock::now();
                try {
                    session((t + n) % users, [&](qel::CommManager& c, qel::CryptoModule& key) {
                        if (escrow) {
                            uint8_t bytes[32];
                            for (int i = 0; i < 32; ++i)
                                bytes[i] = uint8_t(t * 13 + n * 7 + i);
                            qel::EscrowKeyRequest(c, key, QStringLiteral("Key %1").arg(n % 5), bytes);
                        } else {
                            qel::SecureBytes got;
                            qel::RetrieveKeyRequest(c, key, QStringLiteral("Key %1").arg(n % 5), got);
                        }
                    });
                    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
                } catch (const qel_exception& e) {
                    ++failures;
                }
            }
            std::lock_guard guard(lock);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& server : servers) {
        server->terminate();
        server->waitForFinished(10000);
    }

    std::sort(latencies.begin(), latencies.end());
    const auto pct = [&](double p) {
        return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, size_t(p * latencies.size()))];
    };
    std::printf("%s, %s, %d server%s: clients %d, %d users, %.1f s: %zu login+%s round trips, %ld failed\n",
                tls ? "TLS" : "bare", database.isEmpty() ? "SQLite" : "PostgreSQL", serverCount, serverCount == 1 ? "" : "s", clients, users,
                elapsed, latencies.size(), escrow ? "escrow" : "retrieve", failures.load());
    std::printf("rate %.0f per second; latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", latencies.size() / elapsed,
                pct(0.50), pct(0.99), latencies.empty() ? 0.0 : latencies.back());
    return 0;
}
