// A stand-in for the platform's secret protection: seals by tagging with the file name and reversing,
// and can be told to fail like an unreachable secret service.
#pragma once

#include "platform/secret_protection.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

namespace zelvo::testing {

class TaggingProtector final : public platform::SecretProtector {
public:
    bool refuse = false;
    std::vector<std::filesystem::path> forgotten;

    std::string protect(std::string_view plain, const std::filesystem::path& file) override {
        if (refuse) throw std::system_error(std::make_error_code(std::errc::io_error), "no secret service");
        return tag(file) + std::string(plain.rbegin(), plain.rend());
    }
    std::optional<std::string> unprotect(std::string_view sealed, const std::filesystem::path& file) override {
        if (refuse || !sealed.starts_with(tag(file))) return std::nullopt;
        sealed.remove_prefix(tag(file).size());
        return std::string(sealed.rbegin(), sealed.rend());
    }
    void forget(const std::filesystem::path& file) noexcept override { forgotten.push_back(file); }

private:
    static std::string tag(const std::filesystem::path& file) { return "SEALED[" + file.filename().string() + "]"; }
};

}  // namespace zelvo::testing
