// The key's working memory as the session keys use it: one loaded key value
// per cipher, shared by every handle, thread and process. A handle's
// operation first makes sure the key holds that handle's value
// (HoldKeyValue), within the same holding of the process-wide lock as the
// operation's commands; the machine-wide record of frame/load_record.h tells
// when the load can be skipped.
//
// Loads the library makes for itself (the device-authentication key, a
// key that unwraps another) are never recorded as anyone's, and are
// overwritten with a fresh random value (ScrubKeyValue) before the lock is
// released.
#pragma once

#include <cstdint>

#include "card/apdu.h"
#include "frame/load_record.h"

// The cipher's key length: 24 for 3DES, else 16.
uint32_t KeyValueLength(KeyCipher cipher);

// Makes sure `key` holds value (KeyValueLength bytes) for the cipher, as the
// load *loadId of its handle (0: none yet). Unless `always` is set, nothing
// is sent when the record shows that load still held. True when the key
// holds the value; false when the key refused it or the exchange failed
// (*loadId is then 0).
bool HoldKeyValue(CardKey key, KeyCipher cipher, const uint8_t* value, uint64_t* loadId, bool always = false);

// A load of the library's own: true when the key took it. No handle's load
// id ever matches it; follow it with ScrubKeyValue.
bool LoadLibraryKeyValue(CardKey key, KeyCipher cipher, const uint8_t* value);

// Overwrites the cipher's key memory with a fresh random value that nobody
// keeps. True when the key took it.
bool ScrubKeyValue(CardKey key, KeyCipher cipher);

// The key's memory for a cipher holds a value until this goes: then it is
// scrubbed (ScrubKeyValue) on every way out, unless Keep() was called (a new
// handle took the value as its own load).
class KeyValueScrub {
  public:
    KeyValueScrub(CardKey key, KeyCipher cipher) : key_(key), cipher_(cipher) {}
    ~KeyValueScrub() {
        if (!kept_) ScrubKeyValue(key_, cipher_);
    }
    KeyValueScrub(const KeyValueScrub&) = delete;
    KeyValueScrub& operator=(const KeyValueScrub&) = delete;
    void Keep() { kept_ = true; }

  private:
    CardKey key_;
    KeyCipher cipher_;
    bool kept_ = false;
};

// What the key holds is not known any more (a raw command reached it, or an
// exchange with it failed).
void ForgetKeyMemory(CardKey key);
