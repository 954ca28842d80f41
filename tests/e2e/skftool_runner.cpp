/*
 * Runs skftool as a child process and returns its exit code with everything it printed. RunSkftool
 * puts the secrets into a pipe, spawns the tool with three redirected descriptors, lets Drain
 * collect both outputs and only then waits for the exit. Any failure before the tool runs leaves
 * the exit code at -1. The text of each run that started is also appended to the test's kept
 * output.
 */
#include "skftool_runner.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "vkey_fixture.h"

extern char** environ;

namespace e2e {

namespace {

// Reads both pipes until each is closed, so neither can fill up and stall
// the tool.
void Drain(int out_fd, int err_fd, std::string* out, std::string* err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {out, err};
    int open_count = 2;
    char buf[4096];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // At the end of a pipe poll may report only a hang-up, so any event leads to a read,
            // which then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                // poll ignores negative descriptors, so a closed pipe no longer wakes the loop
                // while the other is still read.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

void KeepToolOutput(const std::string& what, const std::string& text) {
    const std::string& dir = KeptOutputDir();
    if (dir.empty()) return;
    std::ofstream kept(dir + "/skftool.txt", std::ios::binary | std::ios::app);
    kept << "== " << what << ":\n" << text << "\n";
}

ToolRun RunSkftool(const std::vector<std::string>& words, const std::string& fd3_text) {
    ToolRun r;
#ifdef SKF_VT_SKFTOOL_PATH
    std::vector<std::string> args = {SKF_VT_SKFTOOL_PATH};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which must stay unchanged until the spawn; the
    // null pointer ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], err[2], in3[2];
    if (pipe(out) != 0) return r;
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    if (pipe(in3) != 0) {
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        return r;
    }
    // Small texts: they fit the pipe before the tool runs.
    bool written = write(in3[1], fd3_text.data(), fd3_text.size()) == static_cast<ssize_t>(fd3_text.size());
    // Closed before the spawn, so the tool inherits no write end and sees end of file after the
    // text.
    close(in3[1]);
    pid_t pid = 0;
    int spawned = -1;
    if (written) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        // Descriptor 3 is set last: if a pipe end copied above had that number, its copy is
        // already made.
        posix_spawn_file_actions_adddup2(&fa, in3[0], 3);
        spawned = posix_spawn(&pid, SKF_VT_SKFTOOL_PATH, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
    }
    // Drain sees the end of a pipe only when no write end is left open, including the ones here.
    close(out[1]);
    close(err[1]);
    close(in3[0]);
    if (spawned == 0) Drain(out[0], err[0], &r.out, &r.err);
    close(out[0]);
    close(err[0]);
    if (spawned != 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    KeepToolOutput("standard output", r.out);
    KeepToolOutput("standard error", r.err);
#else
    (void)words;
    (void)fd3_text;
#endif
    return r;
}

std::string Lines(const std::vector<std::string>& secrets) {
    std::string text;
    for (const auto& s : secrets) text += s + "\n";
    return text;
}

}  // namespace e2e
