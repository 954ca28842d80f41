/* Preloaded under skftool by tests: the library's functions answering as a
   faulty library would, each where a setting asks for it.
   SKFTOOL_TEST_SHORT_DIGEST: SKF_Digest succeeds as the library's does, then
   states at most 20 bytes.
   SKFTOOL_TEST_EMPTY_LIST: SKF_EnumDev succeeds with an empty list. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>

#include "skf.h"

typedef ULONG (*DigestFunction)(HANDLE, BYTE *, ULONG, BYTE *, ULONG *);
typedef ULONG (*EnumDevFunction)(BOOL, LPSTR, ULONG *);

SKF_VT_EXPORT ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData,
                                      ULONG *pulHashLen) {
    DigestFunction real = (DigestFunction)dlsym(RTLD_NEXT, "SKF_Digest");
    if (real == 0) return SAR_FAIL;
    ULONG rc = real(hHash, pbData, ulDataLen, pbHashData, pulHashLen);
    if (getenv("SKFTOOL_TEST_SHORT_DIGEST") != 0 && rc == SAR_OK && pulHashLen != 0 && *pulHashLen > 20)
        *pulHashLen = 20;
    return rc;
}

SKF_VT_EXPORT ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize) {
    EnumDevFunction real = (EnumDevFunction)dlsym(RTLD_NEXT, "SKF_EnumDev");
    if (real == 0) return SAR_FAIL;
    if (getenv("SKFTOOL_TEST_EMPTY_LIST") == 0) return real(bPresent, szNameList, pulSize);
    if (pulSize == 0) return SAR_INVALIDPARAMERR;
    if (szNameList != 0 && *pulSize >= 1) szNameList[0] = '\0';
    *pulSize = 1;
    return SAR_OK;
}
