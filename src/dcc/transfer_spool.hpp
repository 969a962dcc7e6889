// The received chunks of one file written to disk as they arrive, in any order, with where each lies, so
// that a transfer never holds the file in memory. No event loop.
#pragma once

#include "support/new_file.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>

namespace zelvo::dcc {

class TransferSpool {
public:
    // The spool file goes in `folder`, created with its parents at the first chunk. Its length stays
    // within twice `byte_limit`, however often chunks are sent again.
    TransferSpool(std::filesystem::path folder, std::int64_t byte_limit,
                  const files::FileCalls& calls = files::FileCalls::system());

    // Stores the bytes of chunk `index`, replacing those sent before under it. A failure to create or
    // write the spool is kept rather than thrown: the transfer goes on, counting chunks, and the file is
    // given up, so that the failure is reported once the file would be staged.
    void put(std::int64_t index, std::string_view bytes);

    // The spool file's length: the bytes written for every chunk still held, and those of replaced
    // chunks not yet reclaimed.
    std::uint64_t extent() const noexcept { return extent_; }

    // The whole file, chunks 0 to `total` - 1 in order, not yet named: the spool itself when its chunks
    // lie in that order, else a copy made in that order (by the kernel where it can). The caller has
    // made sure that every index is held. Throws the kept failure, or the copy's own, as
    // std::filesystem::filesystem_error.
    files::NewFile take_ordered(std::int64_t total) &&;

private:
    struct Place {
        std::uint64_t offset;
        std::uint64_t length;
    };

    void write(std::int64_t index, std::string_view bytes);
    // A new spool holding the chunks in index order, without the one of `left_out`.
    void compact(std::optional<std::int64_t> left_out);
    files::NewFile new_file() const;

    std::filesystem::path folder_;
    std::uint64_t max_extent_;
    const files::FileCalls* calls_;
    std::map<std::int64_t, Place> places_;
    std::optional<files::NewFile> file_;
    std::uint64_t extent_ = 0;
    std::optional<std::filesystem::filesystem_error> failure_;
};

}  // namespace zelvo::dcc
