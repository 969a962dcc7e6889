// The latest status of every Roblox upload operation this process has started or asked about.
#pragma once

#include "core/models.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::importing {

// Touched only from the event loop, so it has no lock. Entries live as long as the process.
class JobStore {
public:
    // Inserts or replaces the entry of the status's operation id.
    void put(const OperationStatus& status);
    std::optional<OperationStatus> get(std::string_view operation_id) const;

private:
    std::map<std::string, OperationStatus, std::less<>> statuses_;
};

}  // namespace zelvo::importing
