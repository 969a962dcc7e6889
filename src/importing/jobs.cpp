/*
 * Stores statuses in a map keyed by operation id; put overwrites any earlier status, and get
 * returns a copy or nothing for an unknown id.
 */
#include "importing/jobs.hpp"

namespace zelvo::importing {

void JobStore::put(const OperationStatus& status) {
    statuses_.insert_or_assign(status.operation_id, status);
}

std::optional<OperationStatus> JobStore::get(std::string_view operation_id) const {
    const auto found = statuses_.find(operation_id);
    if (found == statuses_.end()) return std::nullopt;
    return found->second;
}

}  // namespace zelvo::importing
