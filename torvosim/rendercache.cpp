#include "torvosim/rendercache.h"

namespace torvosim
{

namespace
{

std::string RenderKey(std::size_t server, int jobId, const std::string& format, int page)
{
    return std::to_string(server) + "/" + std::to_string(jobId) + "/" + format + "/" + std::to_string(page);
}

std::string JobKeyPrefix(std::size_t server, int jobId)
{
    return std::to_string(server) + "/" + std::to_string(jobId) + "/";
}

} // namespace

Bytes RenderCache::Find(std::size_t server, int jobId, const std::string& format, int page) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto cached = renderings_.find(RenderKey(server, jobId, format, page));
    return cached == renderings_.end() ? nullptr : cached->second;
}

void RenderCache::Store(std::size_t server, int jobId, const std::string& format, int page,
                        const Bytes& bytes)
{
    const std::string key = RenderKey(server, jobId, format, page);
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_[key] = bytes->size();
    // Keep the cache bounded: renderings are cheap to make again.
    if (renderings_.size() > 64)
        renderings_.clear();
    renderings_[key] = bytes;
}

bool RenderCache::Size(std::size_t server, int jobId, const std::string& format, int page,
                       std::uint64_t& size) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sizes_.find(RenderKey(server, jobId, format, page));
    if (it == sizes_.end())
        return false;
    size = it->second;
    return true;
}

void RenderCache::Forget(std::size_t server, int jobId)
{
    const std::string prefix = JobKeyPrefix(server, jobId);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = renderings_.lower_bound(prefix);
         it != renderings_.end() && it->first.rfind(prefix, 0) == 0;)
        it = renderings_.erase(it);
    for (auto it = sizes_.lower_bound(prefix); it != sizes_.end() && it->first.rfind(prefix, 0) == 0;)
        it = sizes_.erase(it);
}

} // namespace torvosim
