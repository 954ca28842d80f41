// The fixed pacing of the library's software ciphers and digests: a sleep of
// a given number of milliseconds between pieces of work. Tests and
// benchmarks may replace the sleep with a hook of their own (for instance
// to count the pauses); a null hook restores the real sleep.
#pragma once

using PaceSleepHook = void (*)(unsigned milliseconds);

void PaceSleep(unsigned milliseconds);
void SetPaceSleepHook(PaceSleepHook hook);
