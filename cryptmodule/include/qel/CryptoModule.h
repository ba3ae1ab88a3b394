#pragma once

#include "qel/Export.h"

#include <cstdint>

namespace qel {

class CipherSchedule;
class FileIO;
struct ChunkPlan;

// The user's symmetric key and every operation on it: AES-256 in ECB mode
// over the system's encrypted-buffer format, its file-name-safe text form,
// raw blocks, and the two encrypted file formats (1, the original one, and 2,
// authenticated; docs/file-format-2.md). Decryption reads either; encryption
// writes the object's file format.
//
// Operations return bool and keep the failure code in the object
// (GetLastError). One object is used by one thread at a time; distinct
// objects are independent. Key material is wiped when the object forgets it.
class QEL_API CryptoModule {
public:
    static constexpr uint32_t kKeySize = 32;
    static constexpr uint32_t kEdcSize = 20;
    // Plaintext bytes per chunk of an encrypted file.
    static constexpr uint32_t kFilePieceSize = 524288;
    // Format 2: plaintext bytes per chunk, and the size of its salt.
    static constexpr uint32_t kFormat2ChunkSize = 65536;
    static constexpr uint32_t kFormat2SaltSize = 32;

    explicit CryptoModule(bool appendEdc = false);
    CryptoModule(const CryptoModule& other);
    CryptoModule& operator=(const CryptoModule& other);
    ~CryptoModule();

    void ZeroizeCipherKey();
    // Also zeroizes the module-wide HMAC key for the rest of the process.
    void ZeroizeModule();
    void SetAppendEDC(bool appendEdc) { m_appendEdc = appendEdc; }
    bool GetAppendEDC() const { return m_appendEdc; }
    uint32_t GetLastError() const { return m_lastError; }
    bool CheckModuleStatus() const { return true; }
    bool HasKey() const { return m_hasKey; }
    // The format that EncryptAFile and EncryptOpenFile write: 1 or 2 (any
    // other value is refused with 0x2000000d). New objects write format 1.
    bool SetFileFormat(uint32_t format);
    uint32_t GetFileFormat() const { return m_fileFormat; }
    // The format of an encrypted file from its first bytes: 2 for the
    // authenticated format's magic, 1 for a header the original format
    // could have (first byte 1 to 12), 0 for neither.
    static uint32_t FileFormatOf(const uint8_t* first, uint32_t n);

    bool SetCipherKey(const uint8_t* key, uint32_t keyLen);
    bool SetCipherKey(const uint8_t wrapped[kKeySize], CryptoModule& wrapper);
    bool GetCipherKey(uint8_t* out, uint32_t& outLen, CryptoModule& wrapper, bool raw);
    bool CreateRandomKey();

    bool EncryptData(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t& outLen);
    bool DecryptData(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t& outLen);
    bool EncryptText(const uint8_t* in, uint32_t inLen, char* out, uint32_t& outLen);
    bool DecryptText(const char* text, uint32_t textLen, uint8_t* out, uint32_t& outLen);
    bool EncryptRaw(const uint8_t* in, uint32_t len, uint8_t* out);
    bool DecryptRaw(const uint8_t* in, uint32_t len, uint8_t* out);

    // Paths are UTF-8. The output is created with mode 0600 (or truncated).
    bool EncryptAFile(const char* inPath, const char* outPath);
    bool DecryptAFile(const char* inPath, const char* outPath);
    // The same on files the caller opened: `in` is read from its start
    // (regular files only), `out` is written from its current position and
    // left open, so a caller that created it can check, flush and name it
    // without ever opening a path again.
    bool EncryptOpenFile(int inFd, int outFd);
    bool DecryptOpenFile(int inFd, int outFd);
    // Decrypts the open encrypted file `in` (either format) with this key and
    // encrypts its content with `target`'s key, in `target`'s file format
    // and EDC flag, into `out`, in one pass: no plaintext is written
    // anywhere. Decryption failures are this object's codes; the output then
    // holds a part of the new file. An input that decrypts to nothing is
    // refused (0x20000002) as in DecryptOpenFile.
    bool ReencryptOpenFile(int inFd, int outFd, CryptoModule& target);
    // A format 2 file with the caller's salt and chunk size (16 to 1048576),
    // also of an empty input: for known-answer tests and their vectors. A
    // salt must never serve two encryptions with one key.
    bool EncryptOpenFileFormat2(int inFd, int outFd, const uint8_t salt[kFormat2SaltSize], uint32_t chunkSize);

    // Length of the encrypted buffer for n plaintext bytes with the given flag.
    static uint32_t EncryptedLength(uint32_t n, bool appendEdc);

private:
    bool EncryptOpen(FileIO& input, FileIO& output);
    bool EncryptFormat2(FileIO& input, FileIO& output, int64_t size, const uint8_t* salt, uint32_t chunkSize);
    bool PlanEncryption(uint64_t size, uint32_t format, const uint8_t* salt, uint32_t chunkSize, ChunkPlan& plan);
    bool DecryptToPath(FileIO& input, ChunkPlan& plan, const char* outPath);
    bool ReadHeader(FileIO& input, ChunkPlan& plan);

    bool Fail(uint32_t code) {
        m_lastError = code;
        return false;
    }

    bool m_appendEdc;
    uint32_t m_lastError = 0;
    bool m_hasKey = false;
    uint32_t m_fileFormat = 1;
    CipherSchedule* m_schedule;
    uint8_t m_key[kKeySize];

    friend class FileCipher;
};

} // namespace qel
