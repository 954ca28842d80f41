// The fixed pacing of the library's software ciphers and digests: a sleep of
// a given number of milliseconds between pieces of work. The setting
// SKF_VT_SOFT_PACING, read once at the first pause or question, turns it
// off with "0"; unset or any other value keeps the pauses. Tests and
// benchmarks may replace the sleep with a hook of their own (for instance
// to count the pauses); a null hook restores the real sleep. With pacing
// off neither the sleep nor the hook is called.
#pragma once

using PaceSleepHook = void (*)(unsigned milliseconds);

void PaceSleep(unsigned milliseconds);
void SetPaceSleepHook(PaceSleepHook hook);

// False when SKF_VT_SOFT_PACING is "0": the paced routines then do their
// work in one piece.
bool PacingOn();

// Where the setting is read from. soft/ depends on nothing of the library,
// so the library registers its own setting reader at load
// (frame/settings.cpp); without one the C environment is read.
using PacingSettingReader = const char* (*)(const char* name);
void SetPacingSettingReader(PacingSettingReader reader);

// For tests: the next question reads the setting again.
void RereadPacingSettingForTest();
