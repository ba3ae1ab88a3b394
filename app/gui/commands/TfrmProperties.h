#pragma once

#include <QDialog>
#include <QStringList>

#include <atomic>
#include <memory>

class QFormLayout;
class QLabel;
class QThread;

// The program's own properties window, for desktops whose file manager
// does not offer one and for files with encrypted names: name (and the
// decrypted name), kind, location, size and contents, times,
// permissions and owner of one item, or the totals of several. Sizes of
// folders are added up on a worker thread, so a large tree never stalls the
// window; closing the window stops the count.
class TfrmProperties : public QDialog {
    Q_OBJECT
public:
    // `decryptedName`: what the encrypted name of the one item stands for.
    TfrmProperties(const QStringList& paths, QWidget* parent = nullptr, const QString& decryptedName = QString());
    ~TfrmProperties() override;

    // "Counting..." until the worker reports.
    QString sizeText() const;

signals:
    void sizeCounted();

private:
    void addRow(const char* name, const QString& caption, const QString& value);
    void countSizes();

    QStringList m_paths;
    QFormLayout* m_form = nullptr;
    QLabel* m_lblSize = nullptr;
    QLabel* m_lblContents = nullptr;
    std::shared_ptr<std::atomic<bool>> m_cancel;
    QThread* m_worker = nullptr;
};
