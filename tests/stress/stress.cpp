// The load test: N processes of M threads each on one virtual key, for a
// bounded time. The first process starts the key and runs the others: the
// setup, the workers and the checks of what is stored (before and after a
// restart of the key on its state file) each run as a fresh process of this
// program. It prints calls per second, the lock waits, the non-success codes
// by function and the wrong results, and exits 0 only when every call gave
// SAR_OK or an allowed code, every result was right, no thread stalled and
// everything stored read back as written.
//
//   stress [--procs N] [--threads M] [--seconds S] [--rsa-bits 1024|2048]
//          [--report-delay-ms D] [--watchdog-ms W] [--stall]
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "frame/lock.h"
#include "workload.h"

// Spawn hands this to execve, so the children inherit the SKF_VT_ variables that RunMain sets
// before it starts them.
extern char** environ;

namespace stress {
namespace {

// The parsed command line: the load's settings, plus what a parent passes to its children (role,
// directory, worker index, deadline), which the usage text leaves out.
struct Args {
    Settings s;
    std::string role = "main";
    std::string dir;
    int index = 0;
    // An absolute deadline in NowMs time, not a duration, so the workers stop together however
    // long each took to start.
    int64_t until_ms = 0;
};

// Accepts the text only when the whole of it is a decimal number in lo..hi: "12x" stops at the x
// and is refused, and so is an empty string, where end stays at text. On failure *out keeps its
// old value.
bool Number(const char* text, long lo, long hi, long* out) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an older error would make a good
    // number fail.
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

const char* kUsage =
    "usage: stress [--procs N (1-30)] [--threads M (1-16)] [--seconds S] [--rsa-bits 1024|2048]\n"
    "              [--report-delay-ms D] [--watchdog-ms W] [--stall]\n"
    "N x M at most 210. Defaults: 8 x 4, 30 s, RSA-1024, no delay, watchdog 20000 ms.\n";

// A value that Number refuses makes its branch's condition false, so the option falls through to
// the last else: --threads 0 ends the same way as an unknown option.
bool Parse(int argc, char** argv, Args* a) {
    for (int i = 1; i < argc; ++i) {
        const std::string o = argv[i];
        const bool flag = o == "--stall";
        if (!flag && i + 1 >= argc) return false;
        long v = 0;
        if (flag) {
            a->s.stall = true;
        } else if (o == "--procs" && Number(argv[i + 1], 1, kMaxProcs, &v)) {
            a->s.procs = static_cast<int>(v);
        } else if (o == "--threads" && Number(argv[i + 1], 1, kMaxThreads, &v)) {
            a->s.threads = static_cast<int>(v);
        } else if (o == "--seconds") {
            char* end = nullptr;
            a->s.seconds = strtod(argv[i + 1], &end);
            // Written as !(x > 0) so that NaN, which strtod can read, is refused too.
            if (end == argv[i + 1] || *end != '\0' || !(a->s.seconds > 0) || a->s.seconds > 86400)
                return false;
        } else if (o == "--rsa-bits" && Number(argv[i + 1], 1024, 2048, &v) && (v == 1024 || v == 2048)) {
            a->s.rsa_bits = static_cast<int>(v);
        } else if (o == "--report-delay-ms" && Number(argv[i + 1], 0, 1000, &v)) {
            a->s.report_delay_ms = static_cast<int>(v);
        } else if (o == "--watchdog-ms" && Number(argv[i + 1], 100, 3600000, &v)) {
            a->s.watchdog_ms = static_cast<int>(v);
        } else if (o == "--role") {
            a->role = argv[i + 1];
        } else if (o == "--dir") {
            a->dir = argv[i + 1];
        } else if (o == "--index" && Number(argv[i + 1], 0, kMaxProcs, &v)) {
            a->index = static_cast<int>(v);
        } else if (o == "--until") {
            a->until_ms = strtoll(argv[i + 1], nullptr, 10);
        } else {
            return false;
        }
        if (!flag) ++i;
    }
    // Both counts can be in range and still be too many together: 30 x 16 = 480 callers is over
    // the 210 of the usage text.
    return a->s.procs * a->s.threads <= kMaxCallers;
}

// ---- the processes this program runs ------------------------------------

pid_t Spawn(const std::vector<std::string>& args, const std::string& out = "") {
    // execve wants writable char pointers, so the strings are copied first. argv points into copy,
    // which must not change from here on, and a null pointer closes the list.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Read before the fork: if the parent dies before the child's prctl, no death signal comes,
    // but getppid then gives another process and the child leaves with 126.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(126);
        if (!out.empty()) {
            // dup2 makes descriptors 1 and 2 without the close-on-exec flag, so the started
            // program keeps those two while fd itself closes at execve.
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
        }
        // Comes back only on failure. _exit then leaves without flushing the stdio buffers copied
        // from the parent, which would print its pending text twice.
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    return pid;
}

// This program again in another role, with the same settings.
std::vector<std::string> Self(const Args& a, const std::string& role) {
    // Two settings are not passed on: the workers get the end of the load as an absolute --until,
    // and the report delay goes to the key's process in Key::Start.
    const Settings& s = a.s;
    std::vector<std::string> v = {"/proc/self/exe",
                                  "--role",
                                  role,
                                  "--dir",
                                  a.dir,
                                  "--procs",
                                  std::to_string(s.procs),
                                  "--threads",
                                  std::to_string(s.threads),
                                  "--rsa-bits",
                                  std::to_string(s.rsa_bits),
                                  "--watchdog-ms",
                                  std::to_string(s.watchdog_ms)};
    if (s.stall) v.push_back("--stall");
    return v;
}

// Gives the exit code, or 128 plus the signal number: a child ended by SIGKILL (9) gives 137. A
// pid of 0 or less, as from a failed fork, gives 127, so callers need one test against 0.
int WaitFor(pid_t pid) {
    if (pid <= 0) return 127;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Owns the key's process. The Args are held by reference and must outlive the object. The
// destructor stops the process, so leaving the block in RunMain ends the key before its directory
// is deleted.
class Key {
  public:
    explicit Key(const Args& a) : a_(a) {}
    ~Key() { Stop(); }
    bool Start() {
        const std::string state = a_.dir + "/k0.state";
        std::vector<std::string> args = {SKF_VT_VKEY_PATH, "--dir", a_.dir, "--state", state, "--name", "k0"};
        // The state file decides the kind of start: the first finds none and passes --init, while
        // a start after Stop runs on the file the load has filled.
        if (!std::filesystem::exists(state))
            args.insert(args.end(), {"--init", "--serial", "5354524553530001"});
        if (a_.s.report_delay_ms > 0)
            args.insert(args.end(), {"--report-delay-ms", std::to_string(a_.s.report_delay_ms)});
        pid_ = Spawn(args, a_.dir + "/k0.out");
        if (pid_ < 0) return false;
        const std::string socket = a_.dir + "/k0.sock";
        // Waits up to 5000 x 2 ms, about 10 s, for the socket. The WNOHANG probe ends the wait
        // early when the process has died; pid_ is then cleared, because a reaped pid must not be
        // signalled by Stop.
        for (int i = 0; i < 5000 && !std::filesystem::exists(socket); ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return false;
            }
            usleep(2000);
        }
        return std::filesystem::exists(socket);
    }
    // Waits for the end after SIGTERM, so that a following Start does not overlap the old process
    // on the same state file. With pid_ cleared, a second Stop does nothing.
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        WaitFor(pid_);
        pid_ = 0;
    }

  private:
    const Args& a_;
    pid_t pid_ = 0;
};

// ---- the roles -------------------------------------------------------------

int RunSetup(const Args& a) {
    // The facts file is how the workers and checks, which are separate processes, learn the public
    // keys and the serial number.
    SetupFacts f;
    std::string error;
    if (!Setup(a.s, &f, &error)) {
        fprintf(stderr, "stress: setup failed at %s\n", error.c_str());
        return 1;
    }
    return SaveFacts(a.dir + "/facts.txt", f) ? 0 : 1;
}

// Exit codes: 0 when the figures are saved, 2 when the facts cannot be read or the figures not
// saved, 3 from the watchdog.
int RunWorker(const Args& a) {
    SetupFacts f;
    if (!LoadFacts(a.dir + "/facts.txt", &f)) return 2;
    const int n = a.s.threads;
    // Both vectors have their final size before the first thread starts, because the threads keep
    // pointers to their own slots.
    std::vector<std::atomic<int64_t>> progress(static_cast<size_t>(n));
    std::vector<Tally> tallies(static_cast<size_t>(n));
    // From a start value of 0 the watchdog could see a huge gap before the first call came back.
    for (auto& p : progress) p.store(NowMs());
    std::atomic<int> running{n};
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
        threads.emplace_back([&, t] {
            if (a.s.stall && a.index == 0 && t == 0) {
                // The stall: this thread takes the machine-wide lock, keeps
                // it and stays alive, so every other caller stops.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                static KeyLock* never_released = new KeyLock;
                (void)never_released;
                for (;;) {
                    // The holder keeps its own slot fresh, so the watchdog names a thread that
                    // waits for the lock and not this one.
                    progress[0].store(NowMs());
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
            RunThread(a.s, f, a.index, t, a.until_ms, &progress[static_cast<size_t>(t)],
                      &tallies[static_cast<size_t>(t)]);
            // Marks the thread as finished. Its slot is not refreshed any more, and without the
            // mark the watchdog would report it while others still run.
            progress[static_cast<size_t>(t)].store(INT64_MAX);
            running.fetch_sub(1);
        });
    }
    // The watchdog: a thread that finished no exported call for watchdog_ms
    // fails the run at once, with its place named.
    while (running.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int64_t now = NowMs();
        for (int t = 0; t < n; ++t) {
            const int64_t last = progress[static_cast<size_t>(t)].load();
            if (last != INT64_MAX && now - last > a.s.watchdog_ms) {
                printf("stress: watchdog: process %d thread %d made no progress for %lld ms\n", a.index, t,
                       static_cast<long long>(now - last));
                // _exit does not flush stdio, so the message has to go out first. A normal return
                // is no choice here, since a stalled thread could not be joined.
                fflush(stdout);
                _exit(3);
            }
        }
    }
    for (auto& th : threads) th.join();
    Tally all;
    for (const Tally& t : tallies) all.Merge(t);
    const LockWaitFigures lw = KeyLockWaitFigures();
    all.lock_acquisitions = lw.acquisitions;
    all.lock_total_us = lw.total_us;
    all.lock_longest_us = lw.longest_us;
    return all.Save(a.dir + "/worker-" + std::to_string(a.index) + ".txt") ? 0 : 2;
}

int RunCheck(const Args& a) {
    SetupFacts f;
    if (!LoadFacts(a.dir + "/facts.txt", &f)) return 2;
    // Maps (process, thread) to the number of the last record written with success. CheckStore
    // takes a pair without an entry as 0, the record made at setup.
    std::map<std::pair<int, int>, uint32_t> expected;
    FILE* in = fopen((a.dir + "/expected.txt").c_str(), "r");
    int p = 0, t = 0;
    unsigned seq = 0;
    while (in != nullptr && fscanf(in, "%d %d %u", &p, &t, &seq) == 3) expected[{p, t}] = seq;
    if (in != nullptr) fclose(in);
    std::vector<std::string> problems;
    CheckStore(a.s, f, expected, &problems);
    for (const auto& pr : problems) printf("stress: check: %s\n", pr.c_str());
    return problems.empty() ? 0 : 1;
}

int RunMain(Args a) {
    char t[] = "/tmp/skf_stress.XXXXXX";
    if (mkdtemp(t) == nullptr) return 2;
    a.dir = t;
    // The process id keeps the names of runs going on at the same time apart.
    const std::string ns = "skf_stress_" + std::to_string(getpid()) + "_";
    setenv("SKF_VT_VKEY_DIR", a.dir.c_str(), 1);
    setenv("SKF_VT_MUTEX_NAMESPACE", ns.c_str(), 1);
    unsetenv("SKF_VT_LOG_DIR");
    const Settings& s = a.s;
    printf("stress: %d processes x %d threads, %.1f s, RSA-%d, key report delay %d ms, watchdog %d ms\n",
           s.procs, s.threads, s.seconds, s.rsa_bits, s.report_delay_ms, s.watchdog_ms);
    // The children write to the same output; unflushed, this line could appear after theirs.
    fflush(stdout);
    bool ok = true;
    Tally all;
    double elapsed = 0;
    int checked = 0;
    {
        Key key(a);
        if (!key.Start()) {
            printf("stress: the key did not start\n");
            ok = false;
        }
        if (ok && WaitFor(Spawn(Self(a, "setup"))) != 0) {
            printf("stress: setup failed\n");
            ok = false;
        }
        if (ok) {
            const int64_t start = NowMs();
            const int64_t until = start + static_cast<int64_t>(s.seconds * 1000);
            std::vector<pid_t> workers;
            for (int i = 0; i < s.procs; ++i) {
                auto args = Self(a, "worker");
                args.insert(args.end(), {"--index", std::to_string(i), "--until", std::to_string(until)});
                workers.push_back(Spawn(args));
            }
            // A worker that does not end long after the watchdog would have
            // fired is killed: a hang of a whole process fails the run too.
            const int64_t limit = until + s.watchdog_ms + 60000;
            size_t left = workers.size();
            while (left > 0) {
                int status = 0;
                const pid_t pid = waitpid(-1, &status, WNOHANG);
                if (pid > 0) {
                    for (size_t i = 0; i < workers.size(); ++i) {
                        if (workers[i] != pid) continue;
                        // Cleared so that the kill loop below skips a pid already reaped.
                        workers[i] = 0;
                        --left;
                        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                        if (code != 0) {
                            printf("stress: worker %zu ended with %d\n", i, code);
                            ok = false;
                        }
                    }
                    // One failed worker settles the result, so the wait ends and the rest are
                    // killed below. Otherwise the next ended child is looked for without a sleep.
                    if (!ok) break;
                    continue;
                }
                if (NowMs() > limit) {
                    printf("stress: watchdog: workers still running %lld ms after the end\n",
                           static_cast<long long>(NowMs() - until));
                    ok = false;
                    break;
                }
                usleep(20000);
            }
            for (pid_t pid : workers) {
                if (pid <= 0) continue;
                kill(pid, SIGKILL);
                WaitFor(pid);
            }
            elapsed = static_cast<double>(NowMs() - start) / 1000.0;
            FILE* exp = fopen((a.dir + "/expected.txt").c_str(), "w");
            for (int i = 0; ok && i < s.procs; ++i) {
                Tally w;
                if (!w.Load(a.dir + "/worker-" + std::to_string(i) + ".txt")) {
                    printf("stress: worker %d left no figures\n", i);
                    ok = false;
                    break;
                }
                // Taken from the worker's own tally, not from the merged one: region_seq is keyed
                // by thread alone, so merging lets one process's entry replace another's.
                for (const auto& [th, seq] : w.region_seq) fprintf(exp, "%d %d %u\n", i, th, seq);
                all.Merge(w);
            }
            fclose(exp);
        }
        if (ok) {
            ++checked;
            if (WaitFor(Spawn(Self(a, "check"))) != 0) {
                printf("stress: what is stored did not read back as written\n");
                ok = false;
            }
            // The second check has to see what the state file holds, not what the first process
            // had in memory.
            key.Stop();
            if (!key.Start()) {
                printf("stress: the key did not start again on its state file\n");
                ok = false;
            } else if (++checked; WaitFor(Spawn(Self(a, "check"))) != 0) {
                printf("stress: after the restart, what is stored did not read back as written\n");
                ok = false;
            }
        }
    }

    uint64_t calls = 0;
    for (const auto& [fn, n] : all.calls) calls += n;
    // elapsed stays 0 when the load never ran, and the figures are then left out.
    if (elapsed > 0) {
        printf("calls: %llu in %.2f s = %.1f calls/s\n", static_cast<unsigned long long>(calls), elapsed,
               static_cast<double>(calls) / elapsed);
        const double mean = all.lock_acquisitions ? static_cast<double>(all.lock_total_us) /
                                                        static_cast<double>(all.lock_acquisitions)
                                                  : 0;
        printf("machine-wide lock wait: longest %.1f ms, mean %.3f ms over %llu acquisitions\n",
               static_cast<double>(all.lock_longest_us) / 1000.0, mean / 1000.0,
               static_cast<unsigned long long>(all.lock_acquisitions));
        printf("longest time a thread went without a finished call: %llu ms\n",
               static_cast<unsigned long long>(all.longest_gap_ms));
        for (const auto& [fn, n] : all.calls)
            printf("  %-22s %10llu calls\n", fn.c_str(), static_cast<unsigned long long>(n));
    }
    uint64_t refused = 0;
    // The codes are judged here, not in the workers. SAR_OK can be among them, where a refusal was
    // due, and counts as not allowed.
    for (const auto& [k, n] : all.codes) {
        const char* why = AllowedBecause(k.first, k.second);
        printf("failures: %s %s: %llu%s\n", k.first.c_str(), CodeName(k.second).c_str(),
               static_cast<unsigned long long>(n),
               why ? " (allowed: another caller logged the key out)" : " (NOT ALLOWED)");
        if (!why) {
            refused += n;
            ok = false;
        }
    }
    printf("failures not allowed: %llu; wrong results: %llu\n", static_cast<unsigned long long>(refused),
           static_cast<unsigned long long>(all.wrong_count));
    for (const auto& w : all.wrong) printf("  wrong: %s\n", w.c_str());
    if (all.wrong_count > 0) ok = false;
    if (checked > 0) printf("store checked %d times (after the load, after a restart of the key)\n", checked);
    printf("stress: %s\n", ok ? "PASS" : "FAIL");

    std::error_code ec;
    std::filesystem::remove_all(a.dir, ec);
    // Shared memory objects outlive the processes that made them. The names carry this run's
    // namespace, so other runs keep theirs.
    for (const char* m : {"HIDKEY_H_SKF", "OP_KEY", "HIDKEY_H_SKF_LOADS"}) shm_unlink(("/" + ns + m).c_str());
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace stress

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--help") {
        fputs(stress::kUsage, stdout);
        return 0;
    }
    stress::Args a;
    if (!stress::Parse(argc, argv, &a)) {
        fputs(stress::kUsage, stderr);
        return 2;
    }
    if (a.role == "setup") return stress::RunSetup(a);
    if (a.role == "worker") return stress::RunWorker(a);
    if (a.role == "check") return stress::RunCheck(a);
    if (a.role != "main") return 2;
    return stress::RunMain(a);
}
