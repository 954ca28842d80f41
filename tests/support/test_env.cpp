// Every api_tests and card_tests process gets its own mutex namespace and no
// log, unless a test asks for one; the shared-memory objects are removed at
// the end.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace {

std::string Namespace() {
    return "skfvt_api" + std::to_string(getpid()) + "_";
}

class ApiTestEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        setenv("SKF_VT_MUTEX_NAMESPACE", ns_.c_str(), 1);
        setenv("SKF_VT_LOG_DIR", "/nonexistent/skf_vt_no_log", 1);
    }
    void TearDown() override {
        if (getpid() != owner_) return;
        shm_unlink(("/" + ns_ + "HIDKEY_H_SKF").c_str());
        shm_unlink(("/" + ns_ + "OP_KEY").c_str());
        shm_unlink(("/" + ns_ + "HIDKEY_H_SKF_LOADS").c_str());
    }

  private:
    pid_t owner_ = getpid();
    std::string ns_ = Namespace();
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new ApiTestEnvironment);

}  // namespace
