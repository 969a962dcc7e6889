// Runs a program to its end and captures what it prints, for tests that drive curl or Python peers.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

// The spawned program gets this process's environment.
extern char** environ;

namespace zelvo::testing {

struct ProcessResult {
    int exit_code = -1;
    std::string output;  // standard output, followed by standard error when `with_stderr`
};

// Output is read to end of file before waitpid, so a child that fills the pipe cannot leave both
// sides blocked.
inline ProcessResult run_process(std::vector<std::string> args, bool with_stderr = false) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (with_stderr) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    } else {
        // Without with_stderr, the child's standard error is discarded rather than mixed into
        // output.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its write end or read never sees end of file; after a failed spawn
    // this makes the drain return at once.
    close(out[1]);
    ProcessResult result;
    char chunk[4096];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) result.output.append(chunk, static_cast<std::size_t>(n));
    close(out[0]);
    if (spawned != 0) throw std::runtime_error("could not start " + args.front());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal reports -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace zelvo::testing
