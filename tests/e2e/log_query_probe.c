/* A small program for the log-query test, run under strace: it connects to
 * the first key, makes one call of the chosen kind to get every first-use
 * step out of the way, then makes `argv[1]` (default 1) more between two
 * marker calls that strace shows: access("/skf-vt-probe/begin") and
 * access("/skf-vt-probe/end"). The kind (argv[2]): "random" (default),
 * SKF_GenRandom of 8 bytes; "transmit", SKF_Transmit of GET CHALLENGE;
 * "digest", SKF_DigestInit, SKF_Digest of 64 bytes and SKF_CloseHandle.
 * Exits 0 when every call succeeded. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "skf.h"

static int Call(DEVHANDLE dev, const char* kind) {
    BYTE out[64];
    if (strcmp(kind, "transmit") == 0) {
        BYTE command[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
        ULONG length = sizeof(out);
        return SKF_Transmit(dev, command, 5, out, &length) == SAR_OK;
    }
    if (strcmp(kind, "digest") == 0) {
        BYTE data[64] = {1, 2, 3};
        ULONG length = sizeof(out);
        HANDLE hash = NULL;
        int ok = SKF_DigestInit(dev, SGD_SM3, NULL, NULL, 0, &hash) == SAR_OK &&
                 SKF_Digest(hash, data, sizeof(data), out, &length) == SAR_OK;
        return SKF_CloseHandle(hash) == SAR_OK && ok;
    }
    return SKF_GenRandom(dev, out, 8) == SAR_OK;
}

int main(int argc, char** argv) {
    char names[256];
    ULONG size = sizeof(names);
    DEVHANDLE dev = NULL;
    int calls = argc > 1 ? atoi(argv[1]) : 1;
    const char* kind = argc > 2 ? argv[2] : "random";
    if (SKF_EnumDev(1, names, &size) != SAR_OK || SKF_ConnectDev(names, &dev) != SAR_OK) return 2;
    if (!Call(dev, kind)) return 3;
    (void)access("/skf-vt-probe/begin", F_OK);
    for (int i = 0; i < calls; ++i) {
        if (!Call(dev, kind)) return 4;
    }
    (void)access("/skf-vt-probe/end", F_OK);
    SKF_DisConnectDev(dev);
    return 0;
}
