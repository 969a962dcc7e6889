#include "roblox/fake_cloud.hpp"

#include <curl/curl.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

namespace zelvo::testing {
namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

struct Easy {
    CURL* handle = curl_easy_init();
    ~Easy() { curl_easy_cleanup(handle); }
};

}  // namespace

FakeCloud::FakeCloud(std::vector<std::string> arguments) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    const std::string script = std::string(ZELVO_SOURCE_DIR) + "/tests/fakes/roblox_cloud.py";
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                                const_cast<char*>("--port"), const_cast<char*>("0")};
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the fake Roblox cloud did not start: '" + line + "'");
}

FakeCloud::~FakeCloud() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string FakeCloud::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

OAuthEndpoints FakeCloud::endpoints() const {
    return {.authorize_url = url("/oauth/v1/authorize"),
            .token_url = url("/oauth/v1/token"),
            .revoke_url = url("/oauth/v1/token/revoke"),
            .resources_url = url("/oauth/v1/token/resources"),
            .userinfo_url = url("/oauth/v1/userinfo")};
}

Json FakeCloud::control(std::string_view path, const Json& body) {
    Easy easy;
    const std::string target = url(path);
    const std::string payload = body.dump();
    std::string answer;
    curl_easy_setopt(easy.handle, CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy.handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy.handle, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &answer);
    if (curl_easy_perform(easy.handle) != CURLE_OK) throw std::runtime_error("control request failed: " + target);
    return Json::parse(answer);
}

void FakeCloud::faults(std::string_view method, std::string_view path, Json faults) {
    control("/_control/faults", Json{{"method", method}, {"path", path}, {"faults", std::move(faults)}});
}

std::vector<Json> FakeCloud::requests_to(std::string_view path) {
    std::vector<Json> matching;
    const Json all = requests();
    const bool prefix = path.ends_with('*');
    if (prefix) path.remove_suffix(1);
    for (const Json& request : all["requests"]) {
        const std::string& received = request["path"].get_ref<const std::string&>();
        if (prefix ? received.starts_with(path) : received == path) matching.push_back(request);
    }
    return matching;
}

std::pair<long, std::string> FakeCloud::get_without_redirect(const std::string& target) {
    Easy easy;
    std::string ignored;
    curl_easy_setopt(easy.handle, CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy.handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &ignored);
    if (curl_easy_perform(easy.handle) != CURLE_OK) throw std::runtime_error("GET failed: " + target);
    long status = 0;
    char* location = nullptr;
    curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy.handle, CURLINFO_REDIRECT_URL, &location);
    return {status, location ? location : ""};
}

}  // namespace zelvo::testing
