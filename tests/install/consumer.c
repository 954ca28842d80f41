/* A small program built against an installed libSKF_VT, as an application
 * would be: lists the keys, asks the first for random bytes and hashes a file
 * with SM3 through SKF_Digest. Prints one "name: value" line per result.
 * Usage: consumer FILE */
#include <skf.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void print_hex(const char *label, const BYTE *p, ULONG n) {
    printf("%s: ", label);
    for (ULONG i = 0; i < n; ++i) printf("%02x", p[i]);
    printf("\n");
}

static int fail(const char *what, ULONG rc) {
    fprintf(stderr, "consumer: %s failed: 0x%08lx\n", what, (unsigned long)rc);
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer FILE\n");
        return 2;
    }
    static BYTE data[1 << 20];
    FILE *f = fopen(argv[1], "rb");
    if (!f) return fail("fopen", 0);
    const size_t n = fread(data, 1, sizeof data, f);
    fclose(f);

    char names[256];
    ULONG size = sizeof names;
    ULONG rc = SKF_EnumDev(1, names, &size);
    if (rc != SAR_OK) return fail("SKF_EnumDev", rc);
    if (size == 0 || size > sizeof names || names[0] == '\0') return fail("SKF_EnumDev (no key)", rc);
    names[sizeof names - 1] = '\0';
    printf("key: %s\n", names);

    DEVHANDLE dev = NULL;
    if ((rc = SKF_ConnectDev(names, &dev)) != SAR_OK) return fail("SKF_ConnectDev", rc);

    BYTE random[16];
    memset(random, 0, sizeof random);
    if ((rc = SKF_GenRandom(dev, random, sizeof random)) != SAR_OK) return fail("SKF_GenRandom", rc);
    print_hex("random", random, sizeof random);

    HANDLE hash = NULL;
    if ((rc = SKF_DigestInit(dev, SGD_SM3, NULL, NULL, 0, &hash)) != SAR_OK) return fail("SKF_DigestInit", rc);
    BYTE digest[32];
    ULONG digest_len = sizeof digest;
    if ((rc = SKF_Digest(hash, data, (ULONG)n, digest, &digest_len)) != SAR_OK) return fail("SKF_Digest", rc);
    if (digest_len != sizeof digest) return fail("SKF_Digest (length)", digest_len);
    print_hex("sm3", digest, digest_len);

    SKF_CloseHandle(hash);
    if ((rc = SKF_DisConnectDev(dev)) != SAR_OK) return fail("SKF_DisConnectDev", rc);
    return 0;
}
