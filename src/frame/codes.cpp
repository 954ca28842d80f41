/*
 * Gives two process-wide status-word bytes their storage, zero at load.
 */
#include "frame/codes.h"

uint8_t LastSw1 = 0;
uint8_t LastSw2 = 0;
