/*
 * Counts the files a batch has finished and says when the shown label should change: the
 * constructor fixes the step once from the total and kind, and Step reports true each time the
 * count reaches a multiple of it; caption and label turn the kind and counts into text.
 */
#include "fileops/ProgressCounter.h"

namespace qel {

ProgressCounter::ProgressCounter(uint64_t total, ProgressKind kind)
    : m_total(total), m_granularity(Granularity(total, kind)), m_kind(kind) {}

uint64_t ProgressCounter::Granularity(uint64_t total, ProgressKind kind) {
    if (kind == ProgressKind::DeleteOriginals) return 1;
    // The constant is single precision, the product is not: 200 x 0.0099999998
    // is 1.99999996, which truncates to 1.
    const double step = static_cast<double>(total) * static_cast<double>(0.01f);
    const auto g = static_cast<uint64_t>(step);
    // Totals up to 100 give a step below 1, which truncates to 0, so the step becomes 1.
    return g ? g : 1;
}

bool ProgressCounter::Step(uint64_t n) {
    m_done += n;
    // True only on an exact multiple: with step 3, done 2 and n 2, done becomes 4 and this returns
    // false.
    return m_done % m_granularity == 0;
}

const char* ProgressCounter::Caption(ProgressKind kind) {
    switch (kind) {
    case ProgressKind::Encrypt:
        return "Encrypt Files";
    case ProgressKind::Decrypt:
        return "Decrypt Files";
    case ProgressKind::Delete:
        return "Delete Files";
    case ProgressKind::DeleteOriginals:
        return "Deleting Original Files";
    case ProgressKind::Reencrypt:
        return "Re-encrypt Files";
    }
    // Reached only by a value outside the enumerators.
    return "Progress";
}

const char* ProgressCounter::Verb(ProgressKind kind) {
    switch (kind) {
    case ProgressKind::Encrypt:
        return "encrypted";
    case ProgressKind::Decrypt:
        return "decrypted";
    case ProgressKind::Reencrypt:
        return "re-encrypted";
    default:
        // Covers both Delete and DeleteOriginals.
        return "deleted";
    }
}

QString ProgressCounter::caption() const { return QLatin1String(Caption(m_kind)); }

QString ProgressCounter::label() const {
    return QStringLiteral("%1 files out of %2 %3").arg(m_done).arg(m_total).arg(QLatin1String(Verb(m_kind)));
}

} // namespace qel
