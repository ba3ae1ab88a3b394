/* A plain C caller of the key transport and DSA functions: a full exchange
 * between two contexts, and a DSA signature made and checked, as a program
 * that only has qelcrypt.h would. */
#include "qelcrypt.h"

#include <stdio.h>
#include <string.h>

/* Failed CHECKs are counted so all checks run; main returns 1 if any failed. */
static int failures = 0;
#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                                 \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

/* Runs the three-message exchange between two key contexts created with no key: the initiator
   pings, the responder pongs, the initiator sends the final ping and the responder processes it.
   Success shows when both key contexts encrypt the same block to the same bytes. */
static void exchange(void) {
    /* 15 characters plus the terminating NUL fill the 16 bytes exactly. */
    static const uint8_t plain[16] = "sixteen bytes!!";
    uint8_t a[16], b[16], pong[1024];
    uint32_t pongLen = sizeof pong;
    void *initiatorKey = NULL, *responderKey = NULL, *initiator = NULL, *responder = NULL;
    CHECK(_InitializeCryptoContext(NULL, 0, 0, &initiatorKey) == 0);
    CHECK(_InitializeCryptoContext(NULL, 0, 0, &responderKey) == 0);
    CHECK(_InitialPing(2048, initiatorKey, &initiator) == 0);
    CHECK(_Pong(2048, _GetPPPData(initiator), _PPPDataLength(initiator), &responder) == 0);
    /* Copies the pong out and checks the reported length equals the context's data length. */
    CHECK(_CopyPPPData(responder, pong, &pongLen) == 0 && pongLen == _PPPDataLength(responder));
    CHECK(_FinalPing(initiator, pong, pongLen) == 0);
    CHECK(_ProcessFinalPing(responderKey, responder, _GetPPPData(initiator), _PPPDataLength(initiator)) == 0);
    /* After the final ping is processed, the responder's data is 32 bytes. */
    CHECK(_PPPDataLength(responder) == 32);
    CHECK(_EncryptRaw(initiatorKey, plain, 16, a) == 0);
    CHECK(_EncryptRaw(responderKey, plain, 16, b) == 0);
    /* Equal ciphertexts mean both contexts now hold the same key. */
    CHECK(memcmp(a, b, 16) == 0);
    _DeletePPPContext(initiator);
    _DeletePPPContext(responder);
    _DeleteCryptoContext(initiatorKey);
    _DeleteCryptoContext(responderKey);
}

/* Generates 1024-bit DSA parameters and a key pair, signs a string and verifies it, then checks
   that verifying one byte fewer is rejected with a specific nonzero code. */
static void dsa(void) {
    static const uint8_t data[] = "signed from C";
    uint8_t p[128], q[20], g[128], x[20], y[128], r[20], s[20];
    uint32_t pl = sizeof p, ql = sizeof q, gl = sizeof g, xl = sizeof x, yl = sizeof y, rl = sizeof r, sl = sizeof s;
    CHECK(_GenerateDSAParameters(1024, p, &pl, q, &ql, g, &gl) == 0);
    /* For 1024-bit DSA, p is 128 bytes and q is 20 bytes (160 bits). */
    CHECK(pl == 128 && ql == 20);
    CHECK(_GenerateDSAKeyPair(1024, p, pl, q, ql, g, gl, x, &xl, y, &yl) == 0);
    CHECK(_QelDSASignData(1024, p, pl, q, ql, g, gl, x, xl, data, sizeof data, r, &rl, s, &sl) == 0);
    CHECK(_QelDSAVerifyData(1024, p, pl, q, ql, g, gl, y, yl, data, sizeof data, r, rl, s, sl) == 0);
    /* sizeof data - 1 leaves off the terminating NUL, so the bytes differ from those signed and
       verification must fail with 0x2000002b. */
    CHECK(_QelDSAVerifyData(1024, p, pl, q, ql, g, gl, y, yl, data, sizeof data - 1, r, rl, s, sl) == 0x2000002b);
}

int main(void) {
    exchange();
    dsa();
    return failures ? 1 : 0;
}
