// The load's work: what the setup puts on the key, what each worker thread
// calls and checks, which non-success codes a call may give when other
// callers work on the same key, and the check of everything stored.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "skf.h"

namespace stress {

using Bytes = std::vector<uint8_t>;

inline const char* const kDevName = "Veltrane UsbKey HID 0";
inline const char* const kAppName = "STRESS";
inline const char* const kAdminPin = "Adm1n#Stress";
inline const char* const kUserPin = "Us3r#Stress";
inline const char* const kSharedFile = "SHARED";
inline const char* const kSm2Container = "SM2C";
inline const char* const kRsaContainer = "RSAC";
constexpr ULONG kRegionSize = 240;  // one thread's region in its process's file: one UPDATE BINARY
constexpr ULONG kSharedSize = 720;  // the shared record: three UPDATE BINARY in one SKF_WriteFile
constexpr int kMaxProcs = 30;       // one file each, the shared file beside them, of 32 per application
constexpr int kMaxThreads = 16;
constexpr int kMaxCallers = 210;     // their regions fit the key's 64 KB beside the application

struct Settings {
    int procs = 8;
    int threads = 4;
    double seconds = 30;
    int rsa_bits = 1024;
    int report_delay_ms = 0;  // the key's pause per feature report
    int watchdog_ms = 20000;  // a thread with no finished call for this long fails the run
    bool stall = false;       // one thread takes the lock and never gives it back (shows the watchdog)
};

// The process's file name: "P" and its index.
std::string ProcessFile(int proc);
// The bytes a thread writes into its region for a sequence number.
Bytes RegionRecord(int proc, int thread, uint32_t seq);
// A shared record; RecordIsWhole tells whether 720 bytes are one of them.
Bytes SharedRecord(int proc, int thread, uint32_t seq);
bool RecordIsWhole(const Bytes& r);

// What the setup made that the others check against.
struct SetupFacts {
    Bytes sm2_public;      // X || Y
    RSAPUBLICKEYBLOB rsa;  // the RSA container's signing key
    std::string serial;
};
bool SaveFacts(const std::string& path, const SetupFacts& f);
bool LoadFacts(const std::string& path, SetupFacts* f);

// Counts of one process: calls per function, non-success codes per
// function (allowed or not), wrong results, and the last sequence number
// each thread's region holds.
struct Tally {
    std::map<std::string, uint64_t> calls;
    std::map<std::pair<std::string, ULONG>, uint64_t> codes;
    std::vector<std::string> wrong;
    uint64_t wrong_count = 0;
    std::map<int, uint32_t> region_seq;
    uint64_t lock_acquisitions = 0, lock_total_us = 0, lock_longest_us = 0;
    uint64_t longest_gap_ms = 0;  // the longest a thread went between two finished calls

    void Merge(const Tally& o);
    bool Save(const std::string& path) const;
    bool Load(const std::string& path);
};

// Whether a non-success code of a function is one that other callers of the
// same key can cause, and why.
const char* AllowedBecause(const std::string& function, ULONG code);

// Prepares a new key: device authentication, the application, one file per
// process and the shared one, the two containers and their pairs.
bool Setup(const Settings& s, SetupFacts* facts, std::string* error);

// One worker thread: calls and checks until `until_ms` (steady clock).
// `progress` is set to the time of each finished exported call.
void RunThread(const Settings& s, const SetupFacts& facts, int proc, int thread, int64_t until_ms,
               std::atomic<int64_t>* progress, Tally* tally);

// Reads everything back: the file list, every region against `expected`,
// the shared record, the containers, their public keys and a signature
// with each. Problems go to `problems`.
void CheckStore(const Settings& s, const SetupFacts& facts,
                const std::map<std::pair<int, int>, uint32_t>& expected, std::vector<std::string>* problems);

int64_t NowMs();
std::string CodeName(ULONG code);

}  // namespace stress
