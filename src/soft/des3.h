// Two-key triple DES in ECB mode for the cipher functions: SoftDes3Encrypt
// and SoftDes3Decrypt, with the other paced routines in soft/paced.h.
#pragma once

#include "soft/paced.h"  // IWYU pragma: export
