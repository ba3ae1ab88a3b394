/* Runs the file path of the flat interface from C: writes 1,300,000 bytes, encrypts them with a
   context made with flag 1, checks the encrypted size and header bytes, then decrypts with a
   separate context made with flag 0 and compares. It also checks that the file hash equals the
   in-memory hash and that a name round-trips through the text form. Failed checks are counted
   rather than fatal, and the exit code is 1 if any failed. */
#define _POSIX_C_SOURCE 200809L
/* A plain C caller of the flat interface: encrypts a file with one context
 * and restores it with another, as a program that only has qelcrypt.h would. */
#include "qelcrypt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Counts failed CHECKs so every check still runs and the exit status reports them together. */
static int failures = 0;
#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                                 \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

static int write_file(const char* path, const uint8_t* data, size_t len) {
    FILE* f = fopen(path, "wb");
    if (!f) return 0;
    size_t n = fwrite(data, 1, len, f);
    /* Succeeds only if every byte was written and the close, which flushes, also worked. */
    return fclose(f) == 0 && n == len;
}

/* Reads a whole file and sets *len to what was actually read; returns NULL if it cannot be opened.
   The caller frees the result. */
static uint8_t* read_file(const char* path, size_t* len) {
    FILE* f = fopen(path, "rb");
    uint8_t* data;
    long size;
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    size = ftell(f);
    fseek(f, 0, SEEK_SET);
    data = malloc((size_t)size + 1);
    *len = fread(data, 1, (size_t)size, f);
    fclose(f);
    return data;
}

int main(void) {
    char dir[] = "/tmp/qelcrypt-c-XXXXXX";
    char plain[64], enc[64], back[64];
    uint8_t key[32], digest1[20], digest2[20], out[64];
    const size_t size = 1300000;
    uint8_t* data = malloc(size);
    uint8_t* restored;
    size_t i, len = 0, encLen = 0;
    void* writer = NULL;
    void* reader = NULL;
    uint32_t outLen;
    char text[64];

    if (!mkdtemp(dir)) return 2;
    snprintf(plain, sizeof plain, "%s/plain.bin", dir);
    snprintf(enc, sizeof enc, "%s/plain.bin.dvx", dir);
    snprintf(back, sizeof back, "%s/restored.bin", dir);
    for (i = 0; i < 32; ++i) key[i] = (uint8_t)(i * 7 + 1);
    /* A fixed pattern from the index, so the restored file can be compared byte for byte. */
    for (i = 0; i < size; ++i) data[i] = (uint8_t)(i * 31 + (i >> 9));
    CHECK(write_file(plain, data, size));

    CHECK(_InitializeCryptoContext(key, 32, 1, &writer) == 0);
    CHECK(_EncryptAFile(writer, plain, enc) == 0);
    /* Encrypting a file onto itself must be refused with 85 rather than succeed. */
    CHECK(_EncryptAFile(writer, plain, plain) == 85);
    _DeleteCryptoContext(writer);

    restored = read_file(enc, &encLen);
    /* Worked size: 1300000 - 2*524288 leaves 251424 bytes; 251424 + 25 rounded up to a multiple of
       16 is 251456; adding 12 + 2*524320 = 1048652 gives 1300108 bytes in all. */
    CHECK(restored != NULL && encLen == 12 + 2 * 524320 + 16 * ((1300000 - 2 * 524288 + 25 + 15) / 16));
    CHECK(restored && restored[0] == 12 && restored[4] == 1);
    free(restored);

    /* A second context decrypts, so only the key is shared with the writer. */
    CHECK(_InitializeCryptoContext(key, 32, 0, &reader) == 0);
    CHECK(_DecryptAFile(reader, enc, back) == 0);
    restored = read_file(back, &len);
    CHECK(restored != NULL && len == size && memcmp(restored, data, size) == 0);
    free(restored);

    /* The hash of the file must equal the hash of the same bytes in memory. */
    CHECK(_HashFile(plain, digest1, 20) == 0);
    CHECK(_OrvHashData(data, (uint32_t)size, digest2, 20) == 0);
    CHECK(memcmp(digest1, digest2, 20) == 0);

    outLen = sizeof text;
    /* The reader context's text form of the 8-byte name. */
    CHECK(_EncryptText(reader, (const uint8_t*)"name.txt", 8, text, &outLen) == 0);
    CHECK(outLen == 64); /* the context took the file's EDC flag: 48 bytes of buffer */
    {
        uint32_t n = sizeof out;
        CHECK(_DecryptText(reader, text, outLen, out, &n) == 0);
        CHECK(n == 8 && memcmp(out, "name.txt", 8) == 0);
    }
    _DeleteCryptoContext(reader);

    unlink(plain);
    unlink(enc);
    unlink(back);
    rmdir(dir);
    free(data);
    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    else printf("C caller: file restored, header, hash and text form as expected\n");
    return failures ? 1 : 0;
}
