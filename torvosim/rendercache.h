// The job renderings the simulator has drawn, kept for the next read, and
// their sizes, kept longer so listings can give a job's real size without
// drawing it again. Thread-safe.

#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace torvosim
{

// The bytes of one job rendering, shared and immutable once made.
using Bytes = std::shared_ptr<const std::string>;

class RenderCache
{
public:
    // The kept rendering, or empty.
    Bytes Find(std::size_t server, int jobId, const std::string& format, int page) const;
    void Store(std::size_t server, int jobId, const std::string& format, int page, const Bytes& bytes);
    // The size of a rendering drawn before, even when the bytes are gone.
    bool Size(std::size_t server, int jobId, const std::string& format, int page, std::uint64_t& size) const;
    // Drops everything kept of the job (it changed or went).
    void Forget(std::size_t server, int jobId);

private:
    mutable std::mutex mutex_;
    std::map<std::string, Bytes> renderings_;    // server/job/format/page
    std::map<std::string, std::uint64_t> sizes_; // the same keys
};

} // namespace torvosim
