/* Preloaded under skftool by a test: SKF_Digest succeeds as the library's
   does, then states at most 20 bytes, as a library with a wrong length would. */
#define _GNU_SOURCE
#include <dlfcn.h>

#include "skf.h"

typedef ULONG (*DigestFunction)(HANDLE, BYTE *, ULONG, BYTE *, ULONG *);

SKF_VT_EXPORT ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen) {
    DigestFunction real = (DigestFunction)dlsym(RTLD_NEXT, "SKF_Digest");
    if (real == 0) return SAR_FAIL;
    ULONG rc = real(hHash, pbData, ulDataLen, pbHashData, pulHashLen);
    if (rc == SAR_OK && pulHashLen != 0 && *pulHashLen > 20) *pulHashLen = 20;
    return rc;
}
