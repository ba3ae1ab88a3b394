// The flat C interface over qel::CryptoModule, for callers that cannot use
// the classes. Each function returns 0 or exactly the code the wrapped method
// leaves in the object.

#include "qel/CryptoModule.h"
#include "qel/ErrorCodes.h"
#include "qelcrypt.h"

#include <new>

using qel::CryptoModule;

namespace {
// The handle must come from _InitializeCryptoContext and must not have been passed to
// _DeleteCryptoContext yet.
CryptoModule* Ctx(void* context) { return static_cast<CryptoModule*>(context); }
// A failure returns whatever code the object recorded last, so the code belongs to the method that
// just failed.
uint32_t Result(bool ok, const CryptoModule* m) { return ok ? 0 : m->GetLastError(); }
} // namespace

extern "C" {

// Only appendEdc equal to 1 enables the EDC; for example, 2 disables it. The catch keeps bad_alloc
// from crossing the C boundary.
uint32_t _InitializeCryptoContext(const uint8_t* key, uint32_t keyLen, uint8_t appendEdc, void** context) {
    CryptoModule* m = nullptr;
    try {
        m = new CryptoModule(appendEdc == 1);
    } catch (const std::bad_alloc&) {
        return qel::err::kOutOfMemory;
    }
    // With keyLen 0 the context is created without a key. If setting the key fails, the object is
    // deleted and *context is left untouched.
    if (keyLen != 0 && !m->SetCipherKey(key, keyLen)) {
        uint32_t rc = m->GetLastError();
        delete m;
        return rc;
    }
    *context = m;
    return 0;
}

// Deleting a null handle does nothing.
void _DeleteCryptoContext(void* context) { delete Ctx(context); }

uint32_t _EncryptData(void* context, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
    return Result(Ctx(context)->EncryptData(in, inLen, out, *outLen), Ctx(context));
}

uint32_t _DecryptData(void* context, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
    return Result(Ctx(context)->DecryptData(in, inLen, out, *outLen), Ctx(context));
}

uint32_t _EncryptText(void* context, const uint8_t* in, uint32_t inLen, char* out, uint32_t* outLen) {
    return Result(Ctx(context)->EncryptText(in, inLen, out, *outLen), Ctx(context));
}

uint32_t _DecryptText(void* context, const char* text, uint32_t textLen, uint8_t* out, uint32_t* outLen) {
    return Result(Ctx(context)->DecryptText(text, textLen, out, *outLen), Ctx(context));
}

uint32_t _EncryptRaw(void* context, const uint8_t* in, uint32_t len, uint8_t* out) {
    return Result(Ctx(context)->EncryptRaw(in, len, out), Ctx(context));
}

uint32_t _DecryptRaw(void* context, const uint8_t* in, uint32_t len, uint8_t* out) {
    return Result(Ctx(context)->DecryptRaw(in, len, out), Ctx(context));
}

uint32_t _EncryptAFile(void* context, const char* inPath, const char* outPath) {
    return Result(Ctx(context)->EncryptAFile(inPath, outPath), Ctx(context));
}

uint32_t _EncryptAFileEx(void* context, const char* inPath, const char* outPath, uint32_t format) {
    CryptoModule* m = Ctx(context);
    // The previous format is saved and restored after the call, so a per-call format does not
    // change later _EncryptAFile calls. If the format is rejected, nothing is encrypted.
    const uint32_t was = m->GetFileFormat();
    if (!m->SetFileFormat(format)) return m->GetLastError();
    const bool ok = m->EncryptAFile(inPath, outPath);
    m->SetFileFormat(was);
    return Result(ok, m);
}

uint32_t _DecryptAFile(void* context, const char* inPath, const char* outPath) {
    return Result(Ctx(context)->DecryptAFile(inPath, outPath), Ctx(context));
}

// Only the value 1 enables the EDC; any other value disables it.
void _SetAppendEDC(void* context, uint8_t appendEdc) { Ctx(context)->SetAppendEDC(appendEdc == 1); }

uint32_t _SetCipherKey(void* context, const uint8_t* key, uint32_t keyLen) {
    return Result(Ctx(context)->SetCipherKey(key, keyLen), Ctx(context));
}

} // extern "C"
