/*
 * Converts between a list of strings and one comma-separated line. CommaTextJoin quotes only the
 * items that need it, and CommaTextSplit reverses that, turning doubled quotes back into one and
 * also treating unquoted blanks as separators.
 */
#include "settings/CommaText.h"

namespace qel {

namespace {

bool IsBlank(QChar c) {
    // Zero is left out so that a NUL is not skipped as a blank, and the split loop stops at it.
    return c.unicode() >= 1 && c.unicode() <= u' ';
}

bool NeedsQuotes(const QString& item) {
    for (QChar c : item) {
        if (c.unicode() <= u' ' || c == u',' || c == u'"') return true;
    }
    return false;
}

} // namespace

QString CommaTextJoin(const QStringList& items) {
    QString out;
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i > 0) out += u',';
        const QString& item = items[i];
        if (NeedsQuotes(item)) {
            out += u'"';
            // Example: a "b" is written as "a ""b""".
            out += QString(item).replace(u'"', QStringLiteral("\"\""));
            out += u'"';
        } else {
            out += item;
        }
    }
    return out;
}

QStringList CommaTextSplit(const QString& text) {
    QStringList items;
    const qsizetype n = text.size();
    qsizetype p = 0;
    auto skipBlanks = [&] {
        while (p < n && IsBlank(text[p]))
            ++p;
    };
    skipBlanks();
    // A NUL ends the text, as a terminator would.
    while (p < n && text[p] != QChar(0)) {
        QString item;
        if (text[p] == u'"') {
            ++p;
            while (p < n) {
                if (text[p] == u'"') {
                    if (p + 1 < n && text[p + 1] == u'"') {
                        item += u'"';
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                item += text[p++];
            }
        } else {
            const qsizetype start = p;
            // An unquoted item stops at any blank or control character, so a b,c splits into the
            // three items a, b and c.
            while (p < n && text[p].unicode() > u' ' && text[p] != u',')
                ++p;
            item = text.mid(start, p - start);
        }
        items.append(item);
        skipBlanks();
        if (p < n && text[p] == u',') {
            // A delimiter at the very end still stands for an empty last item.
            if (p + 1 == n) items.append(QString());
            do {
                ++p;
            } while (p < n && IsBlank(text[p]));
        }
    }
    return items;
}

} // namespace qel
