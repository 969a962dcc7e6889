// Model bytes into a ModelFile ready for upload: downloaded from a public web address, or at hand.
#pragma once

#include "core/models.hpp"
#include "importing/public_host.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace zelvo::http {
class HttpClient;
}

namespace zelvo::importing {

class ModelSource {
public:
    // `max_bytes` bounds a download, an archived model and a model with its archived images.
    ModelSource(http::HttpClient& client, std::int64_t max_bytes, HostPolicy policy = {});

    std::int64_t max_bytes() const { return max_bytes_; }

    // Downloads the model at `url` (http or https, public hosts only, on every redirect and every
    // connection) and prepares it. Throws BridgeError: 400 for a refused URL, 413 for a model above the
    // limit, 502 when the download fails.
    boost::asio::awaitable<ModelFile> fetch(std::string url, ModelFormat preferred_format) const;

    // Prepares bytes at hand (see prepare_model); `preferred_format` may be any text, such as "zip".
    ModelFile prepare(std::string_view file_name, FileContent data, std::string_view preferred_format) const;

private:
    // Checks the scheme and host of a URL to be requested; returns its (encoded) path.
    std::string check_url(std::string_view url) const;

    http::HttpClient& client_;
    std::int64_t max_bytes_;
    HostPolicy policy_;
};

}  // namespace zelvo::importing
