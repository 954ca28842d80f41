/*
 * Isolates test processes from each other and cleans up after them. A global environment,
 * registered before main runs, sets the mutex namespace and turns logging off, then removes the
 * shared memory and the recorded temporary folders at the end.
 */
#include "test_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace {

std::vector<std::string>& TempDirs() {
    static std::vector<std::string> dirs;
    return dirs;
}

class FrameTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("SKF_VT_MUTEX_NAMESPACE", TestMutexNamespace().c_str(), 1);
        // No log unless a test asks for one.
        setenv("SKF_VT_LOG_DIR", "/nonexistent/skf_vt_no_log", 1);
    }
    void TearDown() override {
        // Only the process that set things up cleans up (not forked children).
        if (getpid() != owner_) return;
        shm_unlink(TestShmName("HIDKEY_H_SKF").c_str());
        shm_unlink(TestShmName("OP_KEY").c_str());
        for (const auto& d : TempDirs()) std::filesystem::remove_all(d);
    }

private:
    // Taken when the object is built, before a test can fork, so a child sees a different
    // getpid().
    pid_t owner_ = getpid();
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new FrameTestEnvironment);

}  // namespace

std::string TestMutexNamespace() {
    // The static keeps the pid of the first call, made in SetUp at the latest; children forked by
    // tests therefore share their parent's namespace.
    static const std::string ns = "skfvt_t" + std::to_string(getpid()) + "_";
    return ns;
}

std::string TestShmName(const char* mutex_name) { return "/" + TestMutexNamespace() + mutex_name; }

std::string MakeTempDir() {
    char tmpl[] = "/tmp/skfvt_test_XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d == nullptr) return {};
    TempDirs().push_back(d);
    return d;
}
