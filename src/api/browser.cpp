#include "api/browser.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zelvo::api {

#ifdef _WIN32

bool open_in_browser(const std::string& url) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), wide.data(), length);
    const auto result = ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(result) > 32;
}

#else

bool open_in_browser(const std::string& url) {
#ifdef __APPLE__
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    char* const argv[] = {const_cast<char*>(opener), const_cast<char*>(url.c_str()), nullptr};
    // Started from a short-lived intermediate child, so the opener (which may wait for the browser) is
    // adopted by init and never left as a zombie of the bridge. The exit status of the intermediate
    // child says whether the opener could be started: exec failures are reported through a pipe.
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return false;
    fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(pipe_fds[1], F_SETFD, FD_CLOEXEC);
    const pid_t middle = fork();
    if (middle < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return false;
    }
    if (middle == 0) {
        close(pipe_fds[0]);
        const pid_t child = fork();
        if (child == 0) {
            setsid();
            execvp(opener, argv);
            const char failed = 1;
            (void)!write(pipe_fds[1], &failed, 1);
            _exit(127);
        }
        close(pipe_fds[1]);
        _exit(child < 0 ? 1 : 0);
    }
    close(pipe_fds[1]);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    char exec_failed = 0;
    const bool reported = read(pipe_fds[0], &exec_failed, 1) == 1;
    close(pipe_fds[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && !reported;
}

#endif

}  // namespace zelvo::api
