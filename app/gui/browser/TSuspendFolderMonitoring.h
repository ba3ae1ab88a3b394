#pragma once

#include "gui/browser/TfraFileList.h"

#include <QPointer>

// Holds a tab's folder monitor quiet while the program itself changes the
// folder, so its own work does not come back as a change to re-list.
class TSuspendFolderMonitoring {
public:
    explicit TSuspendFolderMonitoring(TfraFileList* frame) : m_frame(frame) {
        if (m_frame) m_frame->setMonitoringSuspended(true);
    }
    ~TSuspendFolderMonitoring() { release(); }
    void release() {
        if (m_frame) m_frame->setMonitoringSuspended(false);
        m_frame = nullptr;
    }
    TSuspendFolderMonitoring(const TSuspendFolderMonitoring&) = delete;
    TSuspendFolderMonitoring& operator=(const TSuspendFolderMonitoring&) = delete;

private:
    QPointer<TfraFileList> m_frame;
};
