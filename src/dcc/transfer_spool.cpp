#include "dcc/transfer_spool.hpp"

#include <algorithm>
#include <utility>

namespace zelvo::dcc {
namespace fs = std::filesystem;

TransferSpool::TransferSpool(fs::path folder, std::int64_t byte_limit, const files::FileCalls& calls)
    : folder_(std::move(folder)), max_extent_(2 * static_cast<std::uint64_t>(std::max<std::int64_t>(byte_limit, 0))),
      calls_(&calls) {}

void TransferSpool::put(std::int64_t index, std::string_view bytes) {
    if (!failure_) {
        try {
            write(index, bytes);
            return;
        } catch (const fs::filesystem_error& error) {
            // The file is given up at once, so that a full disk gets its space back.
            failure_.emplace(error);
            file_.reset();
            extent_ = 0;
        }
    }
    places_.insert_or_assign(index, Place{0, bytes.size()});
}

void TransferSpool::write(std::int64_t index, std::string_view bytes) {
    if (!file_) {
        fs::create_directories(folder_);
        file_.emplace(new_file());
    }
    const auto held = places_.find(index);
    // A chunk sent again that fits where the earlier one lies goes there; the spool does not grow.
    if (held != places_.end() && bytes.size() <= held->second.length) {
        file_->write_at(held->second.offset, bytes);
        held->second.length = bytes.size();
        return;
    }
    // Replaced chunks are reclaimed once the spool would outgrow its bound. The chunks held then, less
    // the one being replaced, plus the new one, are within the byte limit, which is half the bound.
    if (extent_ + bytes.size() > max_extent_) compact(index);
    file_->write_at(extent_, bytes);
    places_.insert_or_assign(index, Place{extent_, bytes.size()});
    extent_ += bytes.size();
}

void TransferSpool::compact(std::optional<std::int64_t> left_out) {
    files::NewFile compacted = new_file();
    std::map<std::int64_t, Place> places;
    std::uint64_t extent = 0;
    for (const auto& [index, place] : places_) {
        if (index == left_out) continue;
        compacted.copy_from(*file_, place.offset, place.length, extent);
        places.emplace(index, Place{extent, place.length});
        extent += place.length;
    }
    file_ = std::move(compacted);
    places_ = std::move(places);
    extent_ = extent;
}

files::NewFile TransferSpool::take_ordered(std::int64_t total) && {
    if (failure_) throw *failure_;
    if (!file_) {  // every chunk was empty
        fs::create_directories(folder_);
        file_.emplace(new_file());
    }
    std::uint64_t expected = 0;
    bool in_order = true;
    for (std::int64_t index = 0; index < total && in_order; ++index) {
        const Place& place = places_.at(index);
        in_order = place.length == 0 || place.offset == expected;  // an empty chunk lies anywhere
        expected += place.length;
    }
    if (!in_order || expected != extent_) compact(std::nullopt);
    return std::move(*file_);
}

files::NewFile TransferSpool::new_file() const {
    return files::NewFile::create(folder_, *calls_);
}

}  // namespace zelvo::dcc
