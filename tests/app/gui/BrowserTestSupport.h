#pragma once

// Helpers shared by the window's tests: the configuration file of the
// throwaway HOME that every test runs in, and the answers to the window's
// questions.

#include "gui/window/DialogSeam.h"
#include "settings/CofferConfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace browsertest {

inline QString ConfigPath() {
    return qel::CofferConfig::DefaultFilePath();
}

inline void WriteFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

inline QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The messages shown since the last reset, one "caption|text" each.
inline QStringList ShownTexts() {
    QStringList texts;
    for (const DialogSeam::Shown& s : DialogSeam::shown())
        texts.append(s.caption + u'|' + s.text);
    return texts;
}

} // namespace browsertest
