#pragma once

#include "core/NativeName.h"

#include <QFile>
#include <QString>

#include <unistd.h>

namespace qel {

// Deletes the file at its path when the scope ends, unless released: an
// output that an operation did not finish never outlives the failure.
class TDeleteFile {
public:
    explicit TDeleteFile(QString path) : m_path(std::move(path)) {}
    ~TDeleteFile() {
        if (!m_path.isEmpty()) ::unlink(qel::NativePath(m_path).constData());
    }
    TDeleteFile(const TDeleteFile&) = delete;
    TDeleteFile& operator=(const TDeleteFile&) = delete;
    void Release() { m_path.clear(); }

private:
    QString m_path;
};

} // namespace qel
