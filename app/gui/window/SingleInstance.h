#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLockFile;

// The marker of a running program: a local socket named "QelCofferApp" in
// the user's private runtime folder (or, without one, a per-user name in the
// temporary folder, reachable by the user only). The first instance listens
// on it for the life of the process; a later one finds it, and can send it
// the exit request that `drovanix --exit` stands for.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim { Claimed, AlreadyRunning, Failed };

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // Starts listening unless another instance already does.
    Claim claim();

    static QString serverName();
    // True when a running instance took the request.
    static bool sendExitRequest(int timeoutMs = 3000);
    // Asks the running instance to bring its window to the front.
    static bool sendShowRequest(int timeoutMs = 3000);
    static bool isRunning(int timeoutMs = 1000);

signals:
    void exitRequested();
    void showRequested();

private:
    void onNewConnection();

    QLocalServer* m_server = nullptr;
};
