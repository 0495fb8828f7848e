// The job renderings the simulator has drawn, kept for the next read, and
// their sizes, kept longer so listings can give a job's real size without
// drawing it again. The renderings are kept up to a total size; past it the
// one read longest ago goes first. Thread-safe.

#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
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
    // Room for a client's pass over a thousand jobs of a few hundred KiB.
    static constexpr std::uint64_t kDefaultLimit = 384ull << 20;

    explicit RenderCache(std::uint64_t limit = kDefaultLimit) : limit_(limit) {}

    // The kept rendering, or empty.
    Bytes Find(std::size_t server, int jobId, const std::string& format, int page) const;
    void Store(std::size_t server, int jobId, const std::string& format, int page, const Bytes& bytes);
    // The size of a rendering drawn before, even when the bytes are gone.
    bool Size(std::size_t server, int jobId, const std::string& format, int page, std::uint64_t& size) const;
    // Drops everything kept of the job (it changed or went).
    void Forget(std::size_t server, int jobId);

    // The bytes of the renderings kept.
    std::uint64_t KeptBytes() const;

private:
    struct Kept
    {
        Bytes bytes;
        std::list<std::string>::iterator use; // its place in uses_
    };

    void EraseLocked(std::map<std::string, Kept>::iterator it);

    const std::uint64_t limit_;
    mutable std::mutex mutex_;
    std::map<std::string, Kept> renderings_; // server/job/format/page
    mutable std::list<std::string> uses_;    // their keys, most recently read first
    std::uint64_t keptBytes_ = 0;
    std::map<std::string, std::uint64_t> sizes_; // the same keys
};

} // namespace torvosim
