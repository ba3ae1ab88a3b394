#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

namespace qel {
class CryptoModule;
}

class QLabel;
class QLineEdit;
class QPushButton;
class QThread;
class QTreeWidget;

// The search window: names that match a pattern ("*.txt", "report*", more
// than one with ";") anywhere below a folder. An encrypted file also matches
// by its decrypted name: the name without ".dvx", or the name its encrypted
// name stands for under the loaded key. The folder is walked on a worker
// thread, with a copy of the key of its own, that hands its finds over in
// batches and stops when asked or when the window goes; symbolic links to
// folders are not followed. A result opens as an item of a list does
// (openRequested), or is shown selected in its folder (showRequested).
class TfrmSearch : public QDialog {
    Q_OBJECT
public:
    explicit TfrmSearch(QWidget* parent = nullptr);
    ~TfrmSearch() override;

    void setFolder(const QString& folder);
    void setIncludeHidden(bool include) { m_includeHidden = include; }
    // The key that decrypts encrypted names; copied when a search starts.
    void setKeyProvider(std::function<qel::CryptoModule*()> provider) { m_keyProvider = std::move(provider); }

    QLineEdit* edtSearchFor() const { return m_edtSearchFor; }
    QLineEdit* edtLookIn() const { return m_edtLookIn; }
    QTreeWidget* lvResults() const { return m_lvResults; }
    bool searching() const { return m_thread != nullptr; }

    // The full paths found so far, in the order found.
    QStringList results() const;

    void btnSearchClick();
    void btnStopClick();

    // Whether a name matches the patterns as the search reads them: "*"
    // and "?" as wildcards, a pattern without either as a part of the
    // name, letter case ignored.
    static bool Matches(const QString& name, const QString& patterns);

signals:
    void openRequested(const QString& path, bool isFolder);
    void showRequested(const QString& path);
    void searchFinished();

private:
    struct Found {
        QString path;
        bool isFolder;
        QString plainName; // an encrypted file's decrypted name
    };
    void addResults(const QList<Found>& found);
    void finished(bool stopped);
    void stopWorker();

    QLineEdit* m_edtSearchFor;
    QLineEdit* m_edtLookIn;
    QPushButton* m_btnLookIn;
    QPushButton* m_btnSearch;
    QPushButton* m_btnStop;
    QPushButton* m_btnShow;
    QTreeWidget* m_lvResults;
    QLabel* m_lblStatus;
    QThread* m_thread = nullptr;
    std::shared_ptr<std::atomic<bool>> m_cancel;
    // Finds of a search that was stopped or replaced are dropped.
    int m_generation = 0;
    bool m_includeHidden = true;
    std::function<qel::CryptoModule*()> m_keyProvider;
};
