// Small helpers for driving the C interface from tests: UTF-16 strings,
// reading records, a progress sink that records every note and answers from a
// script, and a signed-in handle that is released at the end.
#pragma once

#include "nubridge.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace davtest {

// ASCII and UTF-8 text to the interface's UTF-16.
inline std::u16string w(const std::string& utf8) {
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        unsigned char c = utf8[i];
        char32_t cp;
        int n;
        if (c < 0x80)
            cp = c, n = 1;
        else if ((c & 0xE0) == 0xC0)
            cp = c & 0x1F, n = 2;
        else if ((c & 0xF0) == 0xE0)
            cp = c & 0x0F, n = 3;
        else
            cp = c & 0x07, n = 4;
        for (int k = 1; k < n; ++k)
            cp = (cp << 6) | (utf8[i + k] & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

inline const uint16_t* p(const std::u16string& s) {
    return reinterpret_cast<const uint16_t*>(s.c_str());
}

// The records in the tests hold ASCII.
inline std::string narrow(const uint16_t* field, std::size_t capacity = 260) {
    std::string out;
    for (std::size_t i = 0; i < capacity && field[i]; ++i)
        out.push_back(field[i] < 0x80 ? static_cast<char>(field[i]) : '?');
    return out;
}

inline std::vector<_GDataDocumentInfo> documents(void* proxy) {
    std::vector<_GDataDocumentInfo> out(GDataDocumentCount(proxy));
    for (uint32_t i = 0; i < out.size(); ++i)
        GDataGetDocument(proxy, i, &out[i]);
    return out;
}

inline std::vector<std::string> paths(void* proxy) {
    std::vector<std::string> out;
    for (const auto& d : documents(proxy))
        out.push_back(narrow(d.szPath));
    return out;
}

inline std::string lastError(void* proxy) {
    std::vector<uint16_t> buffer(1024, 0xFFFF);
    GetLastErrorMsg(proxy, buffer.data(), 1024);
    return narrow(buffer.data(), buffer.size());
}

struct Note {
    uintptr_t kind;
    uintptr_t value;
    bool operator==(const Note& other) const { return kind == other.kind && value == other.value; }
};

// Answers 1 unless `answer` says otherwise; sees every note first.
struct RecordingSink {
    std::vector<Note> notes;
    std::vector<uint32_t> messages;
    std::function<uint32_t(uintptr_t kind, uintptr_t value)> answer;
    GDataProgressSink sink{&RecordingSink::send, this};

    static uint32_t send(void* context, uint32_t message, uintptr_t kind, uintptr_t value) {
        auto* self = static_cast<RecordingSink*>(context);
        self->notes.push_back({kind, value});
        self->messages.push_back(message);
        return self->answer ? self->answer(kind, value) : 1;
    }
};

class Proxy {
public:
    Proxy() = default;
    explicit Proxy(void* handle) : m_handle(handle) {}
    ~Proxy() { GDataReleaseProxy(m_handle); }
    Proxy(Proxy&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    Proxy& operator=(Proxy&&) = delete;
    void* get() const { return m_handle; }
    operator void*() const { return m_handle; }

private:
    void* m_handle = nullptr;
};

} // namespace davtest
