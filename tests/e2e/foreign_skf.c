/* Another maker's SKF library, loaded into a process before SKF_VT (as
 * middleware serving several makers' keys does). It exports some of the same
 * SKF_ names; each says on standard error that it ran and claims an
 * application that is not there. */
#include <stdio.h>
#include <string.h>

#include "skf.h"

SKF_VT_EXPORT ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    static const char list[] = "GHOST\0";
    (void)hDev;
    fputs("foreign SKF_EnumApplication ran\n", stderr);
    if (pulSize == NULL) return SAR_INVALIDPARAMERR;
    *pulSize = sizeof(list);
    if (szAppName != NULL) memcpy(szAppName, list, sizeof(list));
    return SAR_OK;
}

SKF_VT_EXPORT ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
    (void)hDev;
    (void)szAppName;
    fputs("foreign SKF_DeleteApplication ran\n", stderr);
    return SAR_OK;
}
