/* A C program that uses nothing but nubridge.h: it signs in with the address
 * from NUBRIDGE_SERVICE_URL and runs every kind of operation once, checking
 * the results and texts a caller relies on. Exit status 0 when all hold. */
#include "nubridge.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Fails the build unless the record type from nubridge.h is 2096 bytes, so any change to its
   fields or packing is caught before the program runs. */
_Static_assert(sizeof(_GDataDocumentInfo) == 2096, "the record must keep its natural C layout");

/* Widens each byte to one 16-bit unit, with no decoding of multi-byte text, and cuts at 1023
   units. Four static buffers are used in turn, so up to four results stay valid together, as the
   two arguments of each GDataInitializeProxy call need; the fifth call overwrites the first. */
static uint16_t* wide(const char* text) {
    static uint16_t buffers[4][1024];
    static int next;
    uint16_t* out = buffers[next++ % 4];
    size_t i = 0;
    for (; text[i] && i < 1023; ++i)
        out[i] = (unsigned char)text[i];
    out[i] = 0;
    return out;
}

static int failures;
#define CHECK(condition)                                                                                               \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            fprintf(stderr, "failed: %s (line %d)\n", #condition, __LINE__);                                           \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

/* Progress callback: counts every note in the int that context points to. It answers 1, go on,
   only for message 2030 with a kind from 2 to 8, and 0 for anything else. */
static uint32_t goOn(void* context, uint32_t message, uintptr_t kind, uintptr_t value) {
    (void)value;
    ++*(int*)context;
    return message == 2030 && kind >= 2 && kind <= 8 ? 1 : 0;
}

int main(int argc, char** argv) {
    void* proxy = NULL;
    char source[900], target[900];
    uint16_t text[1024];
    char narrow[1024];
    size_t i;
    int notes = 0;
    GDataProgressSink sink = {goOn, &notes};
    FILE* f;
    /* argv[1] is the folder for the local upload and download files; exit status 2 when it is
       missing. */
    if (argc < 2) return 2;
    snprintf(source, sizeof source, "%s/upload.txt", argv[1]);
    snprintf(target, sizeof target, "%s/download.txt", argv[1]);
    f = fopen(source, "w");
    fputs("from C", f);
    fclose(f);

    /* The refused sign-in must return 1326 and leave proxy NULL, which the next call then fills. */
    CHECK(GDataInitializeProxy(wide(getenv("NUBRIDGE_TEST_USER")), wide("wrong"), &proxy) == 1326 && !proxy);
    if (GDataInitializeProxy(wide(getenv("NUBRIDGE_TEST_USER")), wide(getenv("NUBRIDGE_TEST_PASSWORD")), &proxy) != 0)
        return 1;
    CHECK(GDataGetDocumentList(proxy) == 0);
    CHECK(GDataCreateFolder(proxy, wide(""), wide("Moved")) == 0);

    GDataClearFileOpQueue(proxy);
    GDataQueueFileForUpload(proxy, wide(source), wide(""), NULL);
    CHECK(GDataUploadFiles(proxy, &sink, 2030) == 0);
    CHECK(GDataGetDocumentList(proxy) == 0);
    CHECK(GDataFolderExists(proxy, wide("\\moved")) == 1);
    CHECK(GDataRenameDocument(proxy, wide("\\upload.txt"), wide("renamed.txt")) == 0);

    GDataClearFileOpQueue(proxy);
    GDataQueueFileForDownload(proxy, wide("\\renamed.txt"), wide(target));
    CHECK(GDataDownloadFiles(proxy, &sink, 2030, 0) == 0);
    f = fopen(target, "r");
    CHECK(f && fgets(narrow, sizeof narrow, f) && strcmp(narrow, "from C") == 0);
    if (f) fclose(f);

    GDataClearFileOpQueue(proxy);
    GDataQueueFileForMove(proxy, wide("\\renamed.txt"), wide("\\Moved"));
    CHECK(GDataMoveFiles(proxy, &sink, 2030, 0) == 0);
    GDataClearFileOpQueue(proxy);
    GDataQueueFileForDeletion(proxy, wide("\\g"));
    CHECK(GDataDeleteDocuments(proxy) == 0);
    /* Six notes: upload, download and move each handled one file, and each file gives two notes. */
    CHECK(notes == 6);

    CHECK(GDataRenameDocument(proxy, wide("\\nope"), wide("x")) == 2);
    GetLastErrorMsg(proxy, text, 1024);
    /* Narrows by keeping the low byte of each unit, which is enough for the ASCII text compared
       below. */
    for (i = 0; text[i] && i < sizeof narrow - 1; ++i)
        narrow[i] = (char)text[i];
    narrow[i] = 0;
    CHECK(strcmp(narrow, "Could not find document: \\nope") == 0);

    GDataReleaseProxy(proxy);
    return failures == 0 ? 0 : 1;
}
