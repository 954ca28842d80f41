// The hidraw watcher and the library's device events with a scripted udev
// monitor (a physical key cannot be had here): uevents are lines
// "ACTION SUBSYSTEM DEVNODE" written into a pipe, and the HID interfaces are
// a scripted backend's hidraw paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/hid.h"
#include "platform/linux/watchers.h"
#include "skf.h"
#include "transport/discovery.h"
#include "transport/events.h"

namespace {

using namespace std::chrono_literals;

// Checks the condition every 5 ms and gives up with false after 30 seconds, so a missed event
// becomes a test failure and not a hang.
template <class Pred>
bool WaitUntil(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Reads "ACTION SUBSYSTEM DEVNODE" lines ("-" for no devnode) from a pipe.
class ScriptedSource final : public platform::HidrawEventSource {
  public:
    explicit ScriptedSource(int fd) : fd_(fd) {}
    // The source owns the read end it was given and closes it here.
    ~ScriptedSource() override { close(fd_); }
    int Descriptor() const override { return fd_; }
    // Empties the pipe into pending_, then hands out one complete line per call and returns false
    // when there is none. An unfinished line stays for later: after "add hidraw /dev/hidraw3", a
    // newline and "remove hid", one event comes out and the rest waits. The read end must be
    // non-blocking, or the reading loop would stop here for ever.
    bool Next(platform::HidrawEvent* e) override {
        char chunk[256];
        ssize_t n;
        while ((n = read(fd_, chunk, sizeof(chunk))) > 0) pending_.append(chunk, static_cast<size_t>(n));
        const size_t end = pending_.find('\n');
        if (end == std::string::npos) return false;
        std::istringstream line(pending_.substr(0, end));
        pending_.erase(0, end + 1);
        line >> e->action >> e->subsystem >> e->devnode;
        // A stream can't read an empty word, so the script writes "-" and it becomes an empty
        // devnode here.
        if (e->devnode == "-") e->devnode.clear();
        return true;
    }

  private:
    int fd_;
    std::string pending_;
};

// The write end of a scripted monitor.
class Script {
  public:
    Script() {
        EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
        // Only the read end is non-blocking: an empty pipe then ends the loop in Next.
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    }
    ~Script() {
        // Closed here only if no source took it; TakeSource sets it to -1, so the descriptor isn't
        // closed twice.
        if (fds_[0] >= 0) close(fds_[0]);
        close(fds_[1]);
    }
    // The source, once (it owns the read end).
    std::unique_ptr<platform::HidrawEventSource> TakeSource() {
        auto s = std::make_unique<ScriptedSource>(fds_[0]);
        fds_[0] = -1;
        return s;
    }
    void Send(const std::string& line) {
        // Next recognises an event by its newline. The line is far smaller than a pipe's atomic
        // write size, so it goes in as one piece.
        const std::string l = line + "\n";
        EXPECT_EQ(write(fds_[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }

  private:
    int fds_[2] = {-1, -1};
};

struct Recorded {
    platform::DeviceChange change;
    std::string path;
};

class RecordingSink final : public platform::DeviceChangeSink {
  public:
    void OnDeviceChange(platform::DeviceChange change, const std::string& path) override {
        changes.push_back({change, path});
    }
    void OnWatchNote(const std::string& note) override { notes.push_back(note); }
    std::vector<Recorded> changes;
    std::vector<std::string> notes;
};

TEST(HidrawWatcher, DeliversAddAndRemoveOfHidrawNodesOnly) {
    struct Case {
        const char* line;
        bool delivered;
        platform::DeviceChange change;
    };
    // Where nothing is delivered the change value is only a filler and is not compared.
    const Case cases[] = {
        {"add hidraw /dev/hidraw3", true, platform::DeviceChange::kArrival},
        {"remove hidraw /dev/hidraw3", true, platform::DeviceChange::kRemoval},
        {"change hidraw /dev/hidraw3", false, {}},
        {"bind hidraw /dev/hidraw3", false, {}},
        {"add usb /dev/bus/usb/001/004", false, {}},
        {"add input /dev/input/event7", false, {}},
        {"add hidraw -", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A new pipe for each case, since a script can give out its source only once and no line
        // may be left over from the case before.
        Script script;
        platform::SetHidrawSourceForTest([&](std::string*) { return script.TakeSource(); });
        RecordingSink sink;
        auto watcher = platform::MakeHidrawWatcher(sink);
        ASSERT_GE(watcher->Descriptor(), 0);
        // Written before Deliver on the same thread, so the line is already in the pipe and no
        // waiting is needed.
        script.Send(c.line);
        watcher->Deliver(sink);
        ASSERT_EQ(sink.changes.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ(sink.changes[0].change, c.change);
            EXPECT_EQ(sink.changes[0].path, "/dev/hidraw3");
        }
        // Events that are passed over leave no note either.
        EXPECT_TRUE(sink.notes.empty());
        // The factory refers to this round's script, so it is removed before the script goes away.
        platform::SetHidrawSourceForTest(nullptr);
    }
}

TEST(HidrawWatcher, NoMonitorSaysWhyAndDeliversNothing) {
    platform::SetHidrawSourceForTest([](std::string* why) {
        *why = "netlink refused";
        return std::unique_ptr<platform::HidrawEventSource>();
    });
    RecordingSink sink;
    auto watcher = platform::MakeHidrawWatcher(sink);
    EXPECT_EQ(watcher->Descriptor(), -1);
    EXPECT_EQ(watcher->RecoverAfterMs(), -1);  // nothing to poll: the loop sleeps, never spins
    // Delivering without a source must do nothing.
    watcher->Deliver(sink);
    EXPECT_TRUE(sink.changes.empty());
    // Making the watcher and calling Deliver give one note between them, and it carries the reason
    // that the factory wrote.
    ASSERT_EQ(sink.notes.size(), 1u);
    EXPECT_NE(sink.notes[0].find("no udev monitor (netlink refused)"), std::string::npos);
    platform::SetHidrawSourceForTest(nullptr);
}

TEST(HidrawWatcher, SystemMonitorOpensOrSaysWhy) {
    std::string why;
    // Whether a monitor can be opened depends on the machine, so both results pass: a usable
    // descriptor, or a reason for having none.
    auto source = platform::OpenUdevHidrawSource(&why);
    if (source) {
        EXPECT_GE(source->Descriptor(), 0);
    } else {
        EXPECT_FALSE(why.empty());
    }
}

// ---- The library's events over the scripted monitor --------------------------

// A HID interface of the scripted backend: its attributes only (the events
// never exchange reports).
class AttributesOnly final : public platform::HidDevice {
  public:
    explicit AttributesOnly(platform::HidAttributes a) : a_(a) {}
    bool GetAttributes(platform::HidAttributes* out) override {
        *out = a_;
        return true;
    }
    bool SetFeature(const uint8_t*) override { return false; }
    bool GetFeature(uint8_t*) override { return false; }

  private:
    platform::HidAttributes a_;
};

// hidraw nodes that tests plug in and pull out; used from the event thread.
class HidrawBackend final : public platform::HidBackend {
  public:
    // The test thread plugs and pulls while the event thread lists and opens, so each access to
    // the map takes the lock.
    void Plug(const std::string& node, platform::HidAttributes a) {
        std::lock_guard<std::mutex> g(lock_);
        nodes_[node] = a;
    }
    void Pull(const std::string& node) {
        std::lock_guard<std::mutex> g(lock_);
        nodes_.erase(node);
    }
    std::vector<std::string> ListInterfaces() override {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<std::string> paths;
        // The map is sorted by path as text, so the listing order does not depend on the order of
        // plugging; /dev/hidraw10 would come before /dev/hidraw2.
        for (const auto& [node, a] : nodes_) paths.push_back(node);
        return paths;
    }
    std::unique_ptr<platform::HidDevice> Open(const std::string& path) override {
        std::lock_guard<std::mutex> g(lock_);
        auto it = nodes_.find(path);
        // A node that was pulled, or never plugged, can't be opened. A device opened earlier holds
        // its own copy of the attributes and is not affected by Pull.
        if (it == nodes_.end()) return nullptr;
        return std::make_unique<AttributesOnly>(it->second);
    }

  private:
    std::mutex lock_;
    std::map<std::string, platform::HidAttributes> nodes_;
};

// The tests below expect an interface with these attributes to be reported as a key, and one with
// the mouse's attributes to be ignored.
constexpr platform::HidAttributes kKey{0x04B4, 0x1220, 0x0100};
constexpr platform::HidAttributes kMouse{0x046D, 0xC077, 0x7200};

struct Outcome {
    // The starting values differ from every result the tests expect, so an output the library left
    // unwritten is noticed.
    ULONG rc = 0xFFFFFFFF, event = 0xEEEE, length = 0xEEEE;
    char name[32] = {};
};

class HidrawEventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char t[] = "/tmp/skf_hidraw.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        log_dir_ = t;
        setenv("SKF_VT_LOG_DIR", log_dir_.c_str(), 1);
        // Settings inherited from the shell could bring in virtual keys besides the scripted
        // nodes, so both are cleared.
        unsetenv("SKF_VT_VKEY_DIR");
        unsetenv("SKF_VT_VKEY_TCP");
        platform::SetHidBackendForTest(&backend_);
    }
    void TearDown() override {
        // Cancelled first, so that a wait left over from a failed test is told to end before the
        // backend and the source are taken away.
        SKF_CancelWaitForDevEvent();
        platform::SetHidBackendForTest(nullptr);
        platform::SetHidrawSourceForTest(nullptr);
        std::filesystem::remove_all(log_dir_);
    }
    // Starts the blocking call on its own thread and returns once the library counts one waiter,
    // so events sent afterwards meet a caller that is already waiting.
    std::future<Outcome> StartWait() {
        auto f = std::async(std::launch::async, [] {
            Outcome o;
            o.rc = SKF_WaitForDevEvent(o.name, &o.length, &o.event);
            return o;
        });
        EXPECT_TRUE(WaitUntil([&] { return WaitingForEvent.load() == 1; }));
        return f;
    }
    // Fetches the result of a wait. If it hasn't come after 30 seconds the wait is cancelled,
    // because get() would otherwise block for ever; the failure is recorded and the outcome still
    // returned.
    static Outcome Get(std::future<Outcome>& f) {
        if (f.wait_for(30s) != std::future_status::ready) {
            SKF_CancelWaitForDevEvent();
            ADD_FAILURE() << "the wait did not end";
        }
        return f.get();
    }
    // Joins every file in the log directory, so the tests need not know how the log files are
    // named.
    std::string LogText() const {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(log_dir_)) {
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            all += s.str();
        }
        return all;
    }

    HidrawBackend backend_;
    std::string log_dir_;
};

TEST_F(HidrawEventsTest, KeysComeAndGoThroughTheMonitor) {
    Script script;
    // The script has one source to give, so all three waits below depend on the monitor staying
    // open between them. A second source would hold descriptor -1 and see none of the lines.
    platform::SetHidrawSourceForTest([&](std::string*) { return script.TakeSource(); });
    auto first = StartWait();
    // Plugged before the line is sent, because the event thread may look the node up as soon as it
    // reads the event.
    backend_.Plug("/dev/hidraw1", kMouse);
    script.Send("add hidraw /dev/hidraw1");  // a mouse: nothing to report
    backend_.Plug("/dev/hidraw3", kKey);
    script.Send("add usb /dev/bus/usb/001/009");
    script.Send("add hidraw /dev/hidraw3");
    Outcome o = Get(first);
    EXPECT_EQ(o.rc, static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(o.event, 1u);
    // The name has 21 characters, and the length counts the terminating zero as well.
    EXPECT_EQ(o.length, 22u);
    EXPECT_STREQ(o.name, "Veltrane UsbKey HID 0");
    EXPECT_EQ(HidInstanceTag(0), "/dev/hidraw3");
    EXPECT_NE(LogText().find("DBT_DEVICEARRIVAL 12 17"), std::string::npos);  // the mouse was refused

    // The first key is still plugged in, so the new one gets the next number, 1.
    auto second = StartWait();
    backend_.Plug("/dev/hidraw4", kKey);
    script.Send("add hidraw /dev/hidraw4");
    o = Get(second);
    EXPECT_EQ(o.event, 1u);
    EXPECT_STREQ(o.name, "Veltrane UsbKey HID 1");
    EXPECT_EQ(HidInstanceTag(1), "/dev/hidraw4");

    auto third = StartWait();
    backend_.Pull("/dev/hidraw3");
    script.Send("remove hidraw /dev/hidraw3");
    o = Get(third);
    // Event 2 is a removal. The node is already gone from the backend, so the name has to come
    // from what the library remembered about it.
    EXPECT_EQ(o.event, 2u);
    EXPECT_EQ(o.length, 22u);
    EXPECT_STREQ(o.name, "Veltrane UsbKey HID 0");
}

TEST_F(HidrawEventsTest, NoMonitorIsLoggedAndWaitsStillEndWhenCancelled) {
    platform::SetHidrawSourceForTest([](std::string* why) {
        *why = "no udev in this container";
        return std::unique_ptr<platform::HidrawEventSource>();
    });
    // The wait has to start normally even though no monitor could be opened; StartWait checks this
    // by waiting for the waiter count.
    auto wait = StartWait();
    SKF_CancelWaitForDevEvent();
    Outcome o = Get(wait);
    // A cancelled wait returns success, and event 0 is what tells it apart from an arrival or a
    // removal.
    EXPECT_EQ(o.rc, static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(o.event, 0u);
    EXPECT_NE(LogText().find("no udev monitor (no udev in this container), no physical key events"),
              std::string::npos);
}

}  // namespace
