// vkey: a virtual USB key served on a Unix socket or a loopback TCP port
// (see vkey/README.md).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "card.h"
#include "command_table.h"
#include "options.h"
#include "server.h"
#include "state_file.h"

namespace {

// Read end in [0], which main hands to Server::Run, and write end in [1] for the signal handler;
// both are -1 until pipe2 succeeds.
int g_stop_pipe[2] = {-1, -1};

// Turns a signal into a readable byte, so the poll loop ends in ordinary code. write() is
// async-signal-safe, and a full non-blocking pipe loses nothing, since an unread byte already
// tells of the stop.
void OnStopSignal(int) {
    const char c = 's';
    [[maybe_unused]] ssize_t n = ::write(g_stop_pipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vkey;
    std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    std::string error;
    if (!ParseOptions(args, &options, &error)) {
        std::fprintf(stderr, "vkey: %s\n(try vkey --help)\n", error.c_str());
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(HelpText(), stdout);
        return kExitOk;
    }

    // One card, one key: a second process on the same state file is refused.
    const std::string lock_path = options.state + ".lock";
    // The descriptor stays open until the process ends, and the lock with it; closing it earlier
    // would let a second key load the same state.
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "vkey: state file %s is in use by another key (or %s cannot be made)\n",
                     options.state.c_str(), lock_path.c_str());
        return kExitState;
    }

    StateFile state_file(options.state);
    Store store;
    if (options.init) {
        if (state_file.Exists()) {
            std::fprintf(stderr, "vkey: %s already exists; --init does not replace a state file\n",
                         options.state.c_str());
            return kExitState;
        }
        // ParseOptions accepts --init only together with --serial, so the optional holds a value
        // here.
        store.serial = *options.serial;
        if (!state_file.Save(EncodeState(store))) {
            std::fprintf(stderr, "vkey: cannot write state file %s\n", options.state.c_str());
            return kExitState;
        }
    } else {
        std::string reason;
        auto loaded = state_file.Load(&reason);
        if (!loaded) {
            std::fprintf(stderr, "vkey: state file %s refused: %s (it is left as it is)\n",
                         options.state.c_str(), reason.c_str());
            return kExitState;
        }
        store = std::move(*loaded);
    }

    // The pipe must exist before the handlers are installed, because a signal may make the handler
    // write to it at once.
    if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("vkey: pipe");
        return kExitSocket;
    }
    struct sigaction sa = {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    CommandTable table = BuildCommandTable();
    Card card(std::move(store), table, options.faults, &state_file);
    ServerConfig config;
    if (!options.dir.empty()) config.socket_path = options.dir + "/" + options.name + ".sock";
    config.tcp = options.tcp;
    config.port_file = options.port_file;
    config.attributes = {options.vendor_id, options.product_id, options.release};
    config.stop_after = options.stop_after;
    config.report_delay_ms = options.report_delay_ms;
    Server server(card, table, config);
    int exit_code = kExitSocket;
    if (!server.Open(&error, &exit_code)) {
        std::fprintf(stderr, "vkey: %s\n", error.c_str());
        return exit_code;
    }
    // With PORT 0 this is where the caller learns the port the system picked. Without the flush
    // the line could sit in the buffer of a redirected stdout while Run blocks.
    if (options.tcp) {
        std::printf("vkey: listening on %s\n", FormatTcpAddress(server.tcp_address()).c_str());
        std::fflush(stdout);
    }
    // A key pulled out by --stop-after stays inside Run, its listeners and connections closed,
    // until a stop signal comes.
    server.Run(g_stop_pipe[0]);
    return kExitOk;
}
