#include "importing/name_rules.hpp"

namespace zelvo::importing::names {
namespace {

bool is_safe(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

}  // namespace

std::string_view last_component(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string keep_safe_characters(std::string_view name) {
    std::string safe;
    bool in_unsafe_run = false;
    for (char c : name) {
        if (is_safe(c)) {
            safe.push_back(c);
            in_unsafe_run = false;
        } else if (!in_unsafe_run) {
            // Bytes of a non-ASCII character are all unsafe, so a run of them yields one "_" as well.
            safe.push_back('_');
            in_unsafe_run = true;
        }
    }
    const std::size_t first = safe.find_first_not_of("._");
    if (first == std::string::npos) return {};
    return safe.substr(first, safe.find_last_not_of("._") - first + 1);
}

}  // namespace zelvo::importing::names
