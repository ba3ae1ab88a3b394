#pragma once

#include <atomic>

// Held while a batch job changes files on its worker thread. The commands
// that change files (Encrypt, Decrypt, Delete, Paste, a drop, Rename,
// Compress, New Folder, ...) are disabled or refuse to start meanwhile, so
// that nothing else touches the files the job is working on. There is one
// window per program, so one lock for the program.
class FileJobLock {
public:
    static bool held() { return s_holders.load() > 0; }

    class Hold {
    public:
        Hold() { ++s_holders; }
        ~Hold() { --s_holders; }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
    };

private:
    static inline std::atomic<int> s_holders{0};
};
