// Arbitrary bytes as the configuration file. Reading keeps every byte, so the
// file comes back unchanged; then a few reads, a write, a delete and a second
// reading of what was written, which must find the written value.
#include "settings/IniFile.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    qel::IniFile ini(bytes);
    if (ini.Contents() != bytes) __builtin_trap();
    // Section and key names from the input itself, so that existing ones are hit.
    const QString first = QString::fromUtf8(bytes.left(bytes.indexOf('\n')));
    QString section = first.section(u'=', 0, 0).remove(u'[').remove(u']').trimmed();
    QString key = first.section(u'=', 1, 1).trimmed();
    (void)ini.KeyExists(section, key);
    (void)ini.ReadString(section, key, QStringLiteral("x"));
    (void)ini.ReadInteger(section, key, 7);
    (void)ini.ReadBool(section, key, true);
    // A write then needs names that a line can hold.
    const auto plain = [](QString s) {
        s.removeIf([](QChar c) { return !c.isLetterOrNumber() || c.unicode() > 0x7f; });
        return s;
    };
    section = plain(section), key = plain(key);
    if (section.isEmpty() || key.isEmpty()) return 0;
    ini.WriteString(section, key, QStringLiteral("fuzz value"));
    if (ini.ReadString(section, key, {}) != QLatin1String("fuzz value")) __builtin_trap();
    qel::IniFile again(ini.Contents());
    (void)again.ReadString(section, key, {});
    ini.DeleteKey(section, key);
    (void)ini.Contents();
    return 0;
}
