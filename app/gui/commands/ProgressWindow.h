#pragma once

#include "fileops/ProgressCounter.h"
#include "gui/commands/TfrmProgress.h"

#include <QPointer>

#include <cstdint>

class BatchJob;
class QWidget;

// The window's one progress window, shared by every command that shows one
// (Encrypt, Decrypt, Delete, and the decryption and shredding after a
// paste), so that a command never opens a second one beside another's.
class ProgressWindow {
public:
    explicit ProgressWindow(QWidget* owner) : m_owner(owner) {}

    // Closes any open one and makes a new one for `total` files (shown when
    // the first file is done); Step advances it when there is one; Close
    // closes and forgets it.
    void Open(uint64_t total, qel::ProgressKind kind);
    void Step(uint32_t files);
    void Close();
    TfrmProgress* progress() const { return m_progress; }
    // Shows the progress of `job`: a window opens when the job asks for one,
    // with a Stop that ends the job after the file in hand, and steps with
    // the job's files.
    void Follow(BatchJob& job);

private:
    QWidget* m_owner;
    QPointer<TfrmProgress> m_progress;
};
