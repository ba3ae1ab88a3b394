/*
 * Gives each test a fresh QTemporaryDir with helpers to build paths inside it, write and read
 * files, list a folder's entries, stat a path without following links, catch the code and message
 * of a qel_exception, and make repeatable pseudo-random content.
 */
#pragma once

#include "core/QelException.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <functional>

// A temporary folder with small helpers to make and inspect files.
class FileFixture : public ::testing::Test {
protected:
    QString PathOf(const QString& relative) const { return dir.filePath(relative); }
    // The code `f` raises (0: none), and its message into `message`.
    static uint32_t CodeOf(const std::function<void()>& f, QString* message = nullptr) {
        try {
            f();
        } catch (const qel_exception& e) {
            if (message) *message = e.message();
            return e.code();
        }
        return 0;
    }
    QString Make(const QString& relative, const QByteArray& content) const {
        const QString path = PathOf(relative);
        // Parent folders are made first, so a nested relative path such as "a/b/c.txt" works in an
        // empty dir.
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        return path;
    }
    static QByteArray Read(const QString& path) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) return {};
        return f.readAll();
    }
    // QFileInfo::exists follows links, so the isSymLink check also counts a link whose target is
    // gone.
    static bool Exists(const QString& path) { return QFileInfo::exists(path) || QFileInfo(path).isSymLink(); }
    static struct stat Stat(const QString& path) {
        // st starts zeroed, so a failed lstat gives all zeros; lstat describes a link itself, not
        // its target.
        struct stat st {};
        ::lstat(QFile::encodeName(path).constData(), &st);
        return st;
    }
    QStringList Names(const QString& relative = {}) const {
        // Hidden and system entries are included, "." and ".." are not, and the list is sorted by
        // name.
        return QDir(PathOf(relative)).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                               QDir::Name);
    }
    static QByteArray Content(int n, int seed = 1) {
        QByteArray b(n, '\0');
        // The same n and seed always give the same bytes; each byte is bits 16 to 23 of the linear
        // congruential state after one more step.
        uint32_t x = uint32_t(seed) * 2654435761u + 7;
        for (auto& c : b) {
            x = x * 1103515245u + 12345u;
            c = char(x >> 16);
        }
        return b;
    }

    // QTemporaryDir removes the folder and its contents when the fixture is destroyed.
    QTemporaryDir dir;
};
