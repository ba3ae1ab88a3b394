#pragma once

#include <QString>

#include <cstdint>

namespace qel {

// The kinds of progress a batch shows: caption, verb, and how often the
// label changes.
enum class ProgressKind { Encrypt, Decrypt, Delete, DeleteOriginals, Reencrypt };

// Above these a batch shows its progress.
inline constexpr uint64_t kProgressFileThreshold = 30;
inline constexpr uint64_t kProgressByteThreshold = 1000000;
inline bool BatchNeedsProgress(uint64_t files, uint64_t bytes) {
    return files > kProgressFileThreshold || bytes > kProgressByteThreshold;
}

// Counting of a batch's progress, without widgets: the progress window and
// the command line both show what this says.
class ProgressCounter {
public:
    ProgressCounter(uint64_t total, ProgressKind kind);

    // Adds n done files; true when the label should change now.
    bool Step(uint64_t n);

    uint64_t total() const { return m_total; }
    uint64_t done() const { return m_done; }
    uint64_t granularity() const { return m_granularity; }
    QString caption() const;
    // "%lu files out of %lu %s".
    QString label() const;

    static const char* Caption(ProgressKind kind);
    static const char* Verb(ProgressKind kind);
    // 1 % of the total in the window's arithmetic: the single-precision 0.01
    // (0.0099999998) times the total, truncated, at least 1.
    static uint64_t Granularity(uint64_t total, ProgressKind kind);

private:
    uint64_t m_total;
    uint64_t m_done = 0;
    uint64_t m_granularity;
    ProgressKind m_kind;
};

} // namespace qel
