/* qelcrypt: flat C interface of the Drovanix cryptographic module.
 *
 * Every function but _DeleteCryptoContext, _SetAppendEDC, _HashUpdate and
 * _HashEnd returns 0 on success or an error code. Output buffers come with an
 * in/out length (capacity in, length written out); a null output asks for the
 * needed size. Booleans are one byte, 1 meaning true. Paths are UTF-8.
 */
#ifndef QELCRYPT_H
#define QELCRYPT_H

#include <stdint.h>

#if defined(__GNUC__)
#define QELCRYPT_EXPORT __attribute__((visibility("default")))
#else
#define QELCRYPT_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

QELCRYPT_EXPORT uint32_t _InitializeCryptoContext(const uint8_t* key, uint32_t keyLen, uint8_t appendEdc, void** context);
QELCRYPT_EXPORT void     _DeleteCryptoContext(void* context);
QELCRYPT_EXPORT uint32_t _EncryptData(void* context, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen);
QELCRYPT_EXPORT uint32_t _DecryptData(void* context, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen);
QELCRYPT_EXPORT uint32_t _EncryptText(void* context, const uint8_t* in, uint32_t inLen, char* out, uint32_t* outLen);
QELCRYPT_EXPORT uint32_t _DecryptText(void* context, const char* text, uint32_t textLen, uint8_t* out, uint32_t* outLen);
QELCRYPT_EXPORT uint32_t _EncryptRaw(void* context, const uint8_t* in, uint32_t len, uint8_t* out);
QELCRYPT_EXPORT uint32_t _DecryptRaw(void* context, const uint8_t* in, uint32_t len, uint8_t* out);
QELCRYPT_EXPORT uint32_t _EncryptAFile(void* context, const char* inPath, const char* outPath);
QELCRYPT_EXPORT uint32_t _DecryptAFile(void* context, const char* inPath, const char* outPath);
/* _EncryptAFile in the given file format: 1, the original one (what
 * _EncryptAFile writes), or 2, authenticated (docs/file-format-2.md); any
 * other value gives 0x2000000d. _DecryptAFile reads both. */
QELCRYPT_EXPORT uint32_t _EncryptAFileEx(void* context, const char* inPath, const char* outPath, uint32_t format);
QELCRYPT_EXPORT void     _SetAppendEDC(void* context, uint8_t appendEdc);
QELCRYPT_EXPORT uint32_t _SetCipherKey(void* context, const uint8_t* key, uint32_t keyLen);
QELCRYPT_EXPORT uint32_t _OrvHashData(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t outSize);
QELCRYPT_EXPORT uint32_t _HashFile(const char* path, uint8_t* out, uint32_t outCapacity);
QELCRYPT_EXPORT uint32_t _HashBegin(uint32_t digestSize, void** handle);
QELCRYPT_EXPORT void     _HashUpdate(const uint8_t* data, uint32_t len, void* handle);
QELCRYPT_EXPORT void     _HashEnd(uint8_t* out, void* handle);
QELCRYPT_EXPORT uint32_t _CreateHMAC(const uint8_t* key, uint32_t keyLen, const uint8_t* data, uint32_t len, uint8_t* out, uint32_t outCapacity);
QELCRYPT_EXPORT uint32_t _OrvGenerateHOTP(const uint8_t* key, uint32_t keyLen, uint32_t counter, uint32_t digits, char* out, uint32_t outSize);
QELCRYPT_EXPORT uint32_t _OrvGenerateSharedSecret(const uint8_t* seed, uint32_t seedLen, uint8_t* out20);
QELCRYPT_EXPORT uint32_t _MakeK5(const uint8_t* a, uint32_t aLen, const uint8_t* b, uint32_t bLen, uint8_t* out20);
QELCRYPT_EXPORT uint32_t _MakeU5(const uint8_t* a, uint32_t aLen, const uint8_t* b, uint32_t bLen, uint8_t* out20);
QELCRYPT_EXPORT uint32_t _MakeUA(const uint8_t* p, uint32_t pLen, uint8_t* out20);
QELCRYPT_EXPORT uint32_t _MakeC(const uint8_t* p, uint32_t pLen, const uint8_t* q, uint32_t qLen, uint8_t* out32);

/* Ping-pong key transport: an initiator's fresh key reaches a responder's
 * context in three messages (_InitialPing, _Pong, _FinalPing, then
 * _ProcessFinalPing). Messages are unsigned big-endian numbers of minimal
 * length, at most 1024 bytes. _InitialPing and _Pong hand out a new handle only
 * on success; the caller frees it with _DeletePPPContext. The state is the
 * side's secret exponent. */
QELCRYPT_EXPORT uint32_t _InitialPing(uint32_t modulusSize, void* cryptoContext, void** ppp);
QELCRYPT_EXPORT uint32_t _Pong(uint32_t modulusSize, const uint8_t* in, uint32_t inLen, void** ppp);
QELCRYPT_EXPORT uint32_t _FinalPing(void* ppp, const uint8_t* in, uint32_t inLen);
QELCRYPT_EXPORT uint32_t _ProcessFinalPing(void* cryptoContext, void* ppp, const uint8_t* in, uint32_t inLen);
QELCRYPT_EXPORT void     _DeletePPPContext(void* ppp);
QELCRYPT_EXPORT uint32_t _CopyPPPData(void* ppp, uint8_t* out, uint32_t* outLen);
QELCRYPT_EXPORT uint32_t _CopyState(void* ppp, uint8_t* out, uint32_t* outLen);
QELCRYPT_EXPORT const uint8_t* _GetPPPData(void* ppp);
QELCRYPT_EXPORT const uint8_t* _GetState(void* ppp);
QELCRYPT_EXPORT uint32_t _PPPDataLength(void* ppp);
QELCRYPT_EXPORT uint32_t _StateLength(void* ppp);
QELCRYPT_EXPORT uint32_t _SetState(void* ppp, const uint8_t* in, uint32_t inLen);

/* DSA for L = 1024 (N = 160, SHA-1 for data) and L = 2048 or 3072 (N = 256,
 * SHA-256 for data). Numbers are unsigned big-endian byte strings of minimal
 * length. An output whose capacity is too small (or whose pointer is null)
 * receives no bytes but its needed length, and the call returns 0x20000001
 * after writing the other outputs. A signature that does not verify gives
 * 0x2000002b; a size of L or domain parameters out of range give 0x2000000d. */
QELCRYPT_EXPORT uint32_t _GenerateDSAParameters(uint32_t L, uint8_t* p, uint32_t* pLen, uint8_t* q, uint32_t* qLen, uint8_t* g, uint32_t* gLen);
QELCRYPT_EXPORT uint32_t _GenerateDSAKeyPair(uint32_t L, const uint8_t* p, uint32_t pLen, const uint8_t* q, uint32_t qLen, const uint8_t* g, uint32_t gLen, uint8_t* x, uint32_t* xLen, uint8_t* y, uint32_t* yLen);
QELCRYPT_EXPORT uint32_t _QelDSASignHash(uint32_t L, const uint8_t* p, uint32_t pLen, const uint8_t* q, uint32_t qLen, const uint8_t* g, uint32_t gLen, const uint8_t* x, uint32_t xLen, const uint8_t* hash, uint32_t hashLen, uint8_t* r, uint32_t* rLen, uint8_t* s, uint32_t* sLen);
QELCRYPT_EXPORT uint32_t _QelDSASignData(uint32_t L, const uint8_t* p, uint32_t pLen, const uint8_t* q, uint32_t qLen, const uint8_t* g, uint32_t gLen, const uint8_t* x, uint32_t xLen, const uint8_t* data, uint32_t dataLen, uint8_t* r, uint32_t* rLen, uint8_t* s, uint32_t* sLen);
QELCRYPT_EXPORT uint32_t _QelDSAVerifyHash(uint32_t L, const uint8_t* p, uint32_t pLen, const uint8_t* q, uint32_t qLen, const uint8_t* g, uint32_t gLen, const uint8_t* y, uint32_t yLen, const uint8_t* hash, uint32_t hashLen, const uint8_t* r, uint32_t rLen, const uint8_t* s, uint32_t sLen);
QELCRYPT_EXPORT uint32_t _QelDSAVerifyData(uint32_t L, const uint8_t* p, uint32_t pLen, const uint8_t* q, uint32_t qLen, const uint8_t* g, uint32_t gLen, const uint8_t* y, uint32_t yLen, const uint8_t* data, uint32_t dataLen, const uint8_t* r, uint32_t rLen, const uint8_t* s, uint32_t sLen);

#ifdef __cplusplus
}
#endif

#endif /* QELCRYPT_H */
