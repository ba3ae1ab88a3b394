/*
 * Converts raw file-name bytes to QString and back without loss. Bytes that are not valid UTF-8
 * become single code units U+DC80 to U+DCFF, and NativePath turns those back into the same bytes.
 * DisplayPath and the EditableName/NameFromEditable pair give shown and editable forms of such
 * names. The stat-based helpers, CanonicalPath and FileUrl all pass through NativePath, so escaped
 * names reach the system as their original bytes.
 */
#include "core/NativeName.h"

#include <QUrl>

#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace qel {
namespace {

// An invalid byte b is stored as kEscapeBase + b; since bytes below 0x80 are always valid, only
// 0x80 to 0xFF are ever escaped, which is exactly the range IsEscape accepts.
constexpr char16_t kEscapeBase = 0xDC00;

bool IsEscape(char16_t c) { return c >= 0xDC80 && c <= 0xDCFF; }

// Length of the valid UTF-8 sequence starting at p (at most `left` bytes), or
// 0 when the bytes there are not one: overlong forms, surrogates and values
// past U+10FFFF count as invalid, as in the Unicode standard.
int Utf8SequenceLength(const unsigned char* p, qsizetype left) {
    // Examples: C0 80 decodes to 0, below min 0x80, so it is overlong and invalid. ED A0 80
    // decodes to 0xD800, a surrogate, and is rejected too.
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    int n = 0;
    char32_t min = 0;
    char32_t v = 0;
    if ((c & 0xE0) == 0xC0) { n = 2; min = 0x80; v = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; min = 0x800; v = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; min = 0x10000; v = c & 0x07; }
    else return 0;
    // A sequence cut off by the end of the buffer is invalid; its lead byte is escaped and the
    // rest is checked on its own.
    if (left < n) return 0;
    for (int i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (p[i] & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    return n;
}

} // namespace

QString PathFromNative(const char* bytes, qsizetype size) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    // Fast path: the usual name is plain UTF-8.
    qsizetype i = 0;
    // First pass only validates; a name that is entirely valid UTF-8 is converted in one call.
    while (i < size) {
        const int n = Utf8SequenceLength(p + i, size - i);
        if (n == 0) break;
        i += n;
    }
    if (i == size) return QString::fromUtf8(bytes, size);

    QString out;
    out.reserve(size);
    qsizetype start = 0;
    i = 0;
    // Second pass copies each run of valid sequences as UTF-8 and escapes each invalid byte by
    // itself. The bytes 61 FF 62 become "a", U+DCFF, "b".
    while (i < size) {
        const int n = Utf8SequenceLength(p + i, size - i);
        if (n > 0) {
            i += n;
            continue;
        }
        out += QString::fromUtf8(bytes + start, i - start);
        out += QChar(char16_t(kEscapeBase + p[i]));
        ++i;
        start = i;
    }
    // Flushes the valid run after the last escaped byte, which may be empty.
    out += QString::fromUtf8(bytes + start, size - start);
    return out;
}

QString PathFromNative(const QByteArray& bytes) { return PathFromNative(bytes.constData(), bytes.size()); }

QString PathFromNative(const char* bytes) { return PathFromNative(bytes, qsizetype(std::strlen(bytes))); }

bool HasEscapedBytes(const QString& path) {
    for (const QChar c : path)
        if (IsEscape(c.unicode())) return true;
    return false;
}

QByteArray NativePath(const QString& path) {
    // Names without escapes are plain UTF-8, the exact inverse of the fast path above.
    if (!HasEscapedBytes(path)) return path.toUtf8();
    QByteArray out;
    // Upper bound guess; a non-escaped UTF-16 unit can take up to three bytes, so the array may
    // still grow.
    out.reserve(path.size() * 2);
    qsizetype start = 0;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t c = path.at(i).unicode();
        if (!IsEscape(c)) continue;
        out += QStringView(path).mid(start, i - start).toUtf8();
        // Restores the original byte: U+DCFF minus 0xDC00 gives 0xFF.
        out += char(c - kEscapeBase);
        start = i + 1;
    }
    out += QStringView(path).mid(start).toUtf8();
    return out;
}

QString DisplayPath(const QString& path) {
    if (!HasEscapedBytes(path)) return path;
    QString out = path;
    // Lossy and for display only: every escaped byte shows as U+FFFD, so the result must not be
    // passed back to NativePath.
    for (QChar& c : out)
        if (IsEscape(c.unicode())) c = QChar(QChar::ReplacementCharacter);
    return out;
}

QString EditableName(const QString& name) {
    if (!HasEscapedBytes(name)) return name;
    QString out;
    for (const QChar c : name) {
        // An escaped 0xFF is written as the four characters "\xff", and a literal backslash is
        // doubled, so the two forms cannot be confused when read back.
        if (IsEscape(c.unicode()))
            out += QStringLiteral("\\x%1").arg(int(c.unicode() - 0xDC00), 2, 16, QLatin1Char('0'));
        else if (c == u'\\')
            out += QLatin1String("\\\\");
        else
            out += c;
    }
    return out;
}

QString NameFromEditable(const QString& edited, const QString& original) {
    // Only names that held escapes get the backslash syntax; for any other name the edited text is
    // taken literally, backslashes included.
    if (!HasEscapedBytes(original)) return edited;
    QString out;
    for (qsizetype i = 0; i < edited.size(); ++i) {
        const QChar c = edited[i];
        // A doubled backslash stands for one literal backslash.
        if (c == u'\\' && i + 1 < edited.size() && edited[i + 1] == u'\\') {
            out += c;
            ++i;
            continue;
        }
        bool ok = false;
        // The index check requires two characters after "\x", and toInt fails on non-hex text,
        // which leaves ok false and copies the backslash as is.
        const int byte = c == u'\\' && i + 3 < edited.size() && edited[i + 1] == u'x' ? edited.mid(i + 2, 2).toInt(&ok, 16) : -1;
        if (!ok) {
            out += c;
            continue;
        }
        // A byte that is not UTF-8 on its own goes back to its escape; any
        // other stands for itself.
        out += byte >= 0x80 ? QChar(char16_t(0xDC00 + byte)) : QChar(char16_t(byte));
        // Skips the 'x' and both hex digits; the loop increment passes the last one.
        i += 3;
    }
    return out;
}

} // namespace qel

namespace qel {

namespace {

// Both calls see the restored native bytes; lstat reports a symbolic link itself instead of its
// target.
bool Stat(const QString& path, struct stat& st, bool follow) {
    const QByteArray native = NativePath(path);
    return (follow ? ::stat(native.constData(), &st) : ::lstat(native.constData(), &st)) == 0;
}

} // namespace

// Follows links, so a link whose target is gone reports false here but true from EntryExists.
bool Exists(const QString& path) {
    struct stat st {};
    return !path.isEmpty() && Stat(path, st, true);
}

bool EntryExists(const QString& path) {
    struct stat st {};
    return !path.isEmpty() && Stat(path, st, false);
}

bool IsFolder(const QString& path) {
    struct stat st {};
    return !path.isEmpty() && Stat(path, st, true) && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const QString& path) {
    struct stat st {};
    return !path.isEmpty() && Stat(path, st, true) && S_ISREG(st.st_mode);
}

// Returns -1 when the path is empty or cannot be stat-ed; for a link, the size is the target's.
qint64 FileSizeOf(const QString& path) {
    struct stat st {};
    return !path.isEmpty() && Stat(path, st, true) ? qint64(st.st_size) : -1;
}

QString CanonicalPath(const QString& path) {
    if (path.isEmpty()) return {};
    // realpath allocates the result with malloc when given a null buffer, so it is released with
    // free after conversion. A path that does not exist resolves to empty.
    char* resolved = ::realpath(NativePath(path).constData(), nullptr);
    if (!resolved) return {};
    QString out = PathFromNative(resolved);
    std::free(resolved);
    return out;
}

QByteArray FileUrl(const QString& path) {
    if (!HasEscapedBytes(path)) return QUrl::fromLocalFile(path).toEncoded();
    // QUrl would re-encode the escape units as UTF-8, so the URL is built from the raw bytes
    // instead; the listed characters and the slash stay literal while every other reserved or
    // non-ASCII byte is percent-encoded.
    return QByteArrayLiteral("file://") + NativePath(path).toPercentEncoding("/!$&'()*+,;=:@");
}

QString ParentPath(const QString& path) {
    QStringView view(path);
    while (view.size() > 1 && view.endsWith(u'/')) view.chop(1);
    const qsizetype slash = view.lastIndexOf(u'/');
    if (slash < 0) return QStringLiteral(".");
    if (slash == 0) return QStringLiteral("/");
    return view.left(slash).toString();
}

} // namespace qel
