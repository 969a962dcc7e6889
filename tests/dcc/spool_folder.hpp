// What the tests of received transfers look at in a spool folder: a taken file's bytes, and whatever a
// spool leaves behind.
#pragma once

#include "support/files.hpp"
#include "support/new_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zelvo::testing_support {

// The bytes of a file taken from a spool, read back once it is named in `folder`.
inline std::string contents_of(files::NewFile file, const std::filesystem::path& folder) {
    const std::filesystem::path named = folder / "taken";
    file.link_as(named);
    std::string bytes = files::read_file(named).value_or("<unreadable>");
    std::filesystem::remove(named);
    return bytes;
}

// Entries in `folder`, and descriptors of this process open on files there: an unnamed spool file shows
// only as the latter, and holds its disk space until it is closed.
inline std::size_t traces_in(const std::filesystem::path& folder) {
    std::size_t traces = 0;
    if (std::filesystem::is_directory(folder)) {
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++traces;
    }
    const std::string prefix = std::filesystem::weakly_canonical(folder).string() + "/";
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && target.string().starts_with(prefix)) ++traces;
    }
    return traces;
}

}  // namespace zelvo::testing_support
