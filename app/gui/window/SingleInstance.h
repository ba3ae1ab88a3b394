#pragma once

#include <QObject>
#include <QString>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;
class QLockFile;

// The marker of a running program: a local socket named "QelCofferApp" in a
// folder that only the user can write to: the runtime folder when it is the
// user's own, otherwise a folder "drovanix-<uid>" in the temporary folder,
// made private. When another user holds that name first, the socket goes to
// the abstract namespace. The first instance listens on it for the life of
// the process; a later one finds it, and can send it the exit request that
// `drovanix --exit` stands for, or the files and folders it was started with
// (`drovanix FILE...`), which the running window opens instead of a second
// one.
//
// Whatever the folder, both ends look at the other's credentials: a socket
// another user runs is never spoken to, and a connection from another user
// is hung up on unread.
//
// A request is a few lines: "exit", or "open" followed by one line per
// path, percent-encoded so that a name holding a line break stays one
// line, and an empty line at the end. The connection of an exit request
// stays open until the program has ended: what the exit has to say (files
// still open in other programs) goes back on it as "note" lines.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim { Claimed, AlreadyRunning, Failed };

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // Starts listening unless another instance already does.
    Claim claim();

    // Where the socket is: a path, or with abstract() a name in the abstract
    // namespace.
    static QString serverName();
    static bool abstract();
    // True when a running instance took the request. Waits (a minute and a
    // half at most) for the program to end, and hands `note` each thing it
    // says about its exit meanwhile.
    static bool sendExitRequest(int timeoutMs = 3000, const std::function<void(const QByteArray&)>& note = {});
    // Says `text` (a line of the terminal's bytes) to the one whose exit
    // request runs; false when nobody is there to hear it (the exit came
    // another way).
    bool tellExitRequester(const QByteArray& text);
    // Asks the running instance to bring its window to the front.
    static bool sendShowRequest(int timeoutMs = 3000);
    // Hands absolute paths to the running instance; true when it took them.
    static bool sendOpenRequest(const QStringList& paths, int timeoutMs = 5000);
    static bool isRunning(int timeoutMs = 1000);

signals:
    void exitRequested();
    void showRequested();
    void openRequested(const QStringList& paths);

private:
    struct Request {
        bool open = false;
        bool done = false;
        QStringList paths;
    };
    void onNewConnection();
    void readRequest(QLocalSocket* socket, Request& request);

    QLocalServer* m_server = nullptr;
    QPointer<QLocalSocket> m_exitRequester;
};
