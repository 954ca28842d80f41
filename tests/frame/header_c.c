/* The public header compiles as C, with the same record layout. */
#include <skf.h>

unsigned long SkfHeaderDevinfoSizeFromC(void) { return (unsigned long)sizeof(DEVINFO); }
unsigned long SkfHeaderEnvelopedCipherOffsetFromC(void) {
    return (unsigned long)offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob);
}
