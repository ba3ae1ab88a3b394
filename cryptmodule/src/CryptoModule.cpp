/*
 * Wraps AES-256 in ECB mode under a 32-byte key with a framing of its own. SetCipherKey stretches
 * any key material to 32 bytes and keys the CipherSchedule whose two contexts the cipher
 * operations use. EncryptData pads plaintext to whole blocks whose end carries the length, an
 * optional SHA-1 EDC and a flag, and DecryptData reads that trailer back. The Text variants add a
 * text encoding around these, while the Raw variants cipher block-aligned data with no framing.
 */
#include "qel/CryptoModule.h"

#include "Internal.h"
#include "qel/ErrorCodes.h"
#include "qel/PRNG.h"

#include <cstring>
#include <new>

namespace qel {

// The two expanded AES-256 schedules: libcrypto contexts keyed for ECB
// without padding. Resetting a context wipes its schedule.
class CipherSchedule {
public:
    CipherSchedule() : enc(EVP_CIPHER_CTX_new()), dec(EVP_CIPHER_CTX_new()) {
        if (!enc || !dec) throw std::bad_alloc();
    }
    ~CipherSchedule() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
    }
    // Keys both directions with padding off: callers pass only multiples of 16, and EncryptData
    // builds its own padding.
    bool Set(const uint8_t key[32]) {
        return EVP_EncryptInit_ex(enc, Aes256EcbCipher(), nullptr, key, nullptr) == 1 &&
               EVP_CIPHER_CTX_set_padding(enc, 0) == 1 &&
               EVP_DecryptInit_ex(dec, Aes256EcbCipher(), nullptr, key, nullptr) == 1 &&
               EVP_CIPHER_CTX_set_padding(dec, 0) == 1;
    }
    void Clear() {
        EVP_CIPHER_CTX_reset(enc);
        EVP_CIPHER_CTX_reset(dec);
    }
    // len is a multiple of 16; in and out are equal or do not overlap.
    static void Run(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint32_t len, uint8_t* out) {
        // Lengths above 2^30 are fed in slices so each fits an int; a libcrypto failure aborts the
        // process.
        constexpr uint32_t kStep = 1u << 30; // libcrypto takes int lengths
        while (len) {
            uint32_t n = len < kStep ? len : kStep;
            int outl = 0;
            if (EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(n)) != 1) std::abort();
            in += n;
            out += n;
            len -= n;
        }
    }

    EVP_CIPHER_CTX* enc;
    EVP_CIPHER_CTX* dec;
};

namespace {
void PutBigEndian32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
uint32_t GetBigEndian32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
} // namespace

CryptoModule::CryptoModule(bool appendEdc) : m_appendEdc(appendEdc), m_schedule(new CipherSchedule) {
    std::memset(m_key, 0, sizeof m_key);
}

// Delegates first so the copy gets its own schedule, then copies settings and key through
// assignment.
CryptoModule::CryptoModule(const CryptoModule& other) : CryptoModule(other.m_appendEdc) { *this = other; }

CryptoModule& CryptoModule::operator=(const CryptoModule& other) {
    if (this == &other) return *this;
    m_appendEdc = other.m_appendEdc;
    m_fileFormat = other.m_fileFormat;
    m_lastError = 0;
    // The key bytes are copied and a fresh schedule is derived from them, so two objects never
    // share contexts.
    if (other.m_hasKey) {
        std::memcpy(m_key, other.m_key, kKeySize);
        m_hasKey = m_schedule->Set(m_key);
    } else {
        ZeroizeCipherKey();
    }
    return *this;
}

CryptoModule::~CryptoModule() {
    ZeroizeCipherKey();
    delete m_schedule;
}

void CryptoModule::ZeroizeCipherKey() {
    Wipe(m_key, sizeof m_key);
    m_schedule->Clear();
    m_hasKey = false;
}

void CryptoModule::ZeroizeModule() {
    ZeroizeCipherKey();
    ZeroizeModuleHmacKey();
}

// Plaintext plus 4 length bytes and one flag byte, plus the EDC when appended, rounded up to 16:
// 10 bytes give 35 and so 48 with an EDC, or 15 and so 16 without.
uint32_t CryptoModule::EncryptedLength(uint32_t n, bool appendEdc) {
    uint64_t raw = uint64_t(n) + 5 + (appendEdc ? kEdcSize : 0);
    return static_cast<uint32_t>((raw + 15) / 16 * 16);
}

bool CryptoModule::SetCipherKey(const uint8_t* key, uint32_t keyLen) {
    if (keyLen == 0) return Fail(err::kZeroLengthKey);
    if (keyLen > kKeySize) keyLen = kKeySize;
    // The key material repeated with 0xCA separators, cut at 32 bytes.
    uint8_t material[kKeySize];
    // For a 2-byte key AB this is AB CA repeated ten times, then AB: 32 bytes. Material of 32
    // bytes or more is used as its first 32 bytes with no separator.
    for (uint32_t i = 0; i < kKeySize;) {
        for (uint32_t j = 0; j < keyLen && i < kKeySize; ++j) material[i++] = key[j];
        if (i < kKeySize) material[i++] = 0xCA;
    }
    std::memcpy(m_key, material, kKeySize);
    Wipe(material, sizeof material);
    m_hasKey = m_schedule->Set(m_key);
    if (!m_hasKey) {
        ZeroizeCipherKey();
        return Fail(err::kKeyNotSet);
    }
    return true;
}

// Undoes GetCipherKey with raw set: the wrapper decrypts one 32-byte block, which SetCipherKey
// takes unchanged because full-length material gets no separator.
bool CryptoModule::SetCipherKey(const uint8_t wrapped[kKeySize], CryptoModule& wrapper) {
    uint8_t key[kKeySize];
    if (!wrapper.DecryptRaw(wrapped, kKeySize, key)) {
        Wipe(key, sizeof key);
        return Fail(wrapper.GetLastError());
    }
    bool ok = SetCipherKey(key, kKeySize);
    Wipe(key, sizeof key);
    return ok;
}

bool CryptoModule::GetCipherKey(uint8_t* out, uint32_t& outLen, CryptoModule& wrapper, bool raw) {
    if (!m_hasKey) return Fail(err::kKeyNotSet);
    if (raw) {
        // The wrapped raw key is always 32 bytes; a smaller buffer is refused
        // rather than overrun.
        uint32_t capacity = outLen;
        outLen = kKeySize;
        if (!out) return true;
        if (capacity < kKeySize) return Fail(err::kBufferTooSmall);
        if (!wrapper.EncryptRaw(m_key, kKeySize, out)) return Fail(wrapper.GetLastError());
        return true;
    }
    // Without raw the key is framed by the wrapper's EncryptData, so the output carries its length
    // and follows the wrapper's EDC setting; a null out returns the size.
    if (!wrapper.EncryptData(m_key, kKeySize, out, outLen)) return Fail(wrapper.GetLastError());
    return true;
}

bool CryptoModule::CreateRandomKey() {
    uint8_t key[kKeySize];
    uint8_t draw[PRNG::kOutputSize];
    PRNG g;
    // Each 20-byte draw comes right after a new seeding with no caller seed; the first draw gives
    // 20 key bytes and the second the remaining 12.
    bool ok = g.SetGeneratorSeed(nullptr, 0) && g.GetRandomString(draw);
    if (ok) {
        std::memcpy(key, draw, 20);
        ok = g.SetGeneratorSeed(nullptr, 0) && g.GetRandomString(draw);
        if (ok) std::memcpy(key + 20, draw, 12);
    }
    Wipe(draw, sizeof draw);
    if (!ok) {
        Wipe(key, sizeof key);
        return Fail(g.GetLastError());
    }
    ok = SetCipherKey(key, kKeySize);
    Wipe(key, sizeof key);
    return ok;
}

bool CryptoModule::EncryptData(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t& outLen) {
    // The encrypted length must fit the 32-bit sizes of the interface.
    if (uint64_t(inLen) + 5 + kEdcSize + 15 > UINT32_MAX) return Fail(err::kInvalidInput);
    const uint32_t e = m_appendEdc ? kEdcSize : 0;
    const uint32_t L = EncryptedLength(inLen, m_appendEdc);
    if (!out) {
        outLen = L;
        return true;
    }
    if (outLen < L) return Fail(err::kBufferTooSmall);
    if (!m_hasKey) return Fail(err::kKeyNotSet);

    uint8_t digest[kEdcSize];
    // The digest is taken before out is written, because in and out may be the same buffer.
    if (e) Sha1(in, inLen, digest);
    outLen = L;

    const uint32_t whole = inLen / 16 * 16;
    CipherSchedule::Run(m_schedule->enc, in, whole, out);
    // The tail: the last partial block of plaintext, pad, length, EDC, flag.
    uint8_t* tail = out + whole;
    const uint32_t tailLen = L - whole;
    const uint32_t rest = inLen - whole;
    if (rest) std::memmove(tail, in + whole, rest);
    // For 10 bytes with EDC: whole 0, tailLen 48, rest 10, pad 48-10-5-20 = 13 spaces, then the
    // length at offset 23, the EDC at 27 and the flag at 47.
    const uint32_t pad = tailLen - rest - 5 - e;
    std::memset(tail + rest, 0x20, pad);
    PutBigEndian32(tail + rest + pad, inLen);
    if (e) std::memcpy(tail + rest + pad + 4, digest, e);
    tail[tailLen - 1] = e ? 1 : 0;
    CipherSchedule::Run(m_schedule->enc, tail, tailLen, tail);
    Wipe(digest, sizeof digest);
    return true;
}

bool CryptoModule::DecryptData(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t& outLen) {
    const uint32_t L = inLen;
    // out must hold the whole ciphertext, since every block, trailer included, is decrypted into
    // it before the length is read.
    if (outLen < L) return Fail(err::kBufferTooSmall);
    if (L == 0 || L % 16 != 0) return Fail(err::kInvalidInput);
    if (!m_hasKey) return Fail(err::kKeyNotSet);
    CipherSchedule::Run(m_schedule->dec, in, L, out);

    if (out[L - 1] == 1) {
        // A flagged ciphertext must be at least two blocks long to hold the 25-byte trailer read
        // at L-25 (length) and L-21 (EDC).
        if (L < 32) return Fail(err::kDecryptFailed);
        uint32_t m = GetBigEndian32(out + L - 25);
        // A stored length above the ciphertext length means a wrong key or damaged data; bounding
        // it by L keeps the digest read inside out.
        if (m > L) return Fail(err::kDecryptFailed);
        uint8_t digest[kEdcSize];
        Sha1(out, m, digest);
        bool same = CRYPTO_memcmp(digest, out + L - 21, kEdcSize) == 0;
        Wipe(digest, sizeof digest);
        if (!same) return Fail(err::kEdcMismatch);
        outLen = m;
        m_lastError = 0;
        return true;
    }
    // An object that appends EDCs also requires them.
    if (m_appendEdc) return Fail(err::kDecryptFailed);
    uint32_t m = GetBigEndian32(out + L - 5);
    if (m > L) return Fail(err::kDecryptFailed);
    outLen = m;
    return true;
}

bool CryptoModule::EncryptText(const uint8_t* in, uint32_t inLen, char* out, uint32_t& outLen) {
    if (uint64_t(inLen) + 5 + kEdcSize + 15 > UINT32_MAX) return Fail(err::kInvalidInput);
    const uint32_t L = EncryptedLength(inLen, m_appendEdc);
    if (TextLength(L) > UINT32_MAX) return Fail(err::kInvalidInput);
    const uint32_t T = static_cast<uint32_t>(TextLength(L));
    if (!out) {
        outLen = T;
        return true;
    }
    if (outLen < T) return Fail(err::kBufferTooSmall);
    SecureBuffer cipher(L);
    if (!cipher.ok()) return Fail(err::kOutOfMemory);
    uint32_t len = L;
    if (!EncryptData(in, inLen, cipher.data(), len)) return false;
    EncodeText(cipher.data(), len, out);
    outLen = T;
    return true;
}

bool CryptoModule::DecryptText(const char* text, uint32_t textLen, uint8_t* out, uint32_t& outLen) {
    const size_t c = CountTextChars(text, textLen);
    // Every four text characters decode to at most three bytes: 64 characters need 48 bytes of
    // out.
    const uint32_t D = static_cast<uint32_t>(3 * ((c + 3) / 4));
    if (!out) {
        outLen = D;
        return true;
    }
    if (outLen < D) return Fail(err::kBufferTooSmall);
    size_t decoded = 0;
    if (!DecodeText(text, c, out, decoded)) return Fail(err::kInvalidInput);
    // Decrypts in place over the decoded bytes, which CipherSchedule::Run allows for equal
    // buffers; outLen still holds the capacity, at least the decoded length.
    return DecryptData(out, static_cast<uint32_t>(decoded), out, outLen);
}

bool CryptoModule::EncryptRaw(const uint8_t* in, uint32_t len, uint8_t* out) {
    if (len == 0 || len % 16 != 0) return Fail(err::kInvalidInput);
    if (!m_hasKey) return Fail(err::kKeyNotSet);
    CipherSchedule::Run(m_schedule->enc, in, len, out);
    return true;
}

bool CryptoModule::DecryptRaw(const uint8_t* in, uint32_t len, uint8_t* out) {
    if (len == 0 || len % 16 != 0) return Fail(err::kInvalidInput);
    if (!m_hasKey) return Fail(err::kKeyNotSet);
    CipherSchedule::Run(m_schedule->dec, in, len, out);
    return true;
}

} // namespace qel
