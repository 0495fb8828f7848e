/*
 * Holds renderings in a map by key and their keys in a list by last use. The two must change
 * together: each Kept has the iterator of its own list node, so a read moves that node without a
 * search. sizes_ stands apart: making room leaves it alone, and Forget clears it.
 */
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
    // The closing slash keeps job 1 from matching job 12: "0/1/" is no prefix of "0/12/".
    return std::to_string(server) + "/" + std::to_string(jobId) + "/";
}

} // namespace

Bytes RenderCache::Find(std::size_t server, int jobId, const std::string& format, int page) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto cached = renderings_.find(RenderKey(server, jobId, format, page));
    if (cached == renderings_.end())
        return nullptr;
    // splice relinks the node without copying it, so the stored iterator stays valid.
    uses_.splice(uses_.begin(), uses_, cached->second.use);
    return cached->second.bytes;
}

void RenderCache::Store(std::size_t server, int jobId, const std::string& format, int page,
                        const Bytes& bytes)
{
    if (!bytes)
        return;
    const std::string key = RenderKey(server, jobId, format, page);
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_[key] = bytes->size();
    // An older rendering under this key goes first, or its list node and byte count would stay
    // behind.
    auto existing = renderings_.find(key);
    if (existing != renderings_.end())
        EraseLocked(existing);
    // Bounded: the renderings read longest ago go, one at a time, until the
    // new one fits (the newest is kept even when larger than the limit).
    while (!uses_.empty() && keptBytes_ + bytes->size() > limit_)
        EraseLocked(renderings_.find(uses_.back()));
    uses_.push_front(key);
    renderings_[key] = Kept{bytes, uses_.begin()};
    keptBytes_ += bytes->size();
}

std::uint64_t RenderCache::KeptBytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return keptBytes_;
}

// The caller must hold mutex_ and pass an iterator to an entry, not end().
void RenderCache::EraseLocked(std::map<std::string, Kept>::iterator it)
{
    keptBytes_ -= it->second.bytes->size();
    uses_.erase(it->second.use);
    renderings_.erase(it);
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
    // Keys with one prefix are adjacent in the sorted map, so the loop ends at the first other
    // key. it++ moves on before the entry is erased.
    for (auto it = renderings_.lower_bound(prefix);
         it != renderings_.end() && it->first.rfind(prefix, 0) == 0;)
        EraseLocked(it++);
    for (auto it = sizes_.lower_bound(prefix); it != sizes_.end() && it->first.rfind(prefix, 0) == 0;)
        it = sizes_.erase(it);
}

} // namespace torvosim
