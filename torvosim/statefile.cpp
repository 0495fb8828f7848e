#include "torvosim/statefile.h"

#include "torvosim/scenario.h"
#include "torvosim/simlog.h"

#include <json/writer.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace torvosim {

bool SaveState(const World& world, const std::string& path, std::string& error)
{
    // The saver thread and the control channel may save at the same time;
    // they share the temporary file, so one at a time.
    static std::mutex saving;
    std::lock_guard<std::mutex> lock(saving);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = " ";
    const std::string text = Json::writeString(writer, ScenarioToJson(world.Snapshot())) + "\n";
    const std::string temp = path + ".tmp";
    // The state holds mailbox passwords: readable by the owner only.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        error = "cannot write " + temp + ": " + std::strerror(errno);
        return false;
    }
    std::size_t written = 0;
    while (written < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0)
        {
            error = "cannot write " + temp + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    if (std::rename(temp.c_str(), path.c_str()) != 0)
    {
        error = "cannot replace " + path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

StateSaver::StateSaver(const World& world, std::string path, unsigned intervalMs)
    : world_(world), path_(std::move(path)), intervalMs_(intervalMs)
{
    thread_ = std::thread([this] { Run(); });
}

StateSaver::~StateSaver()
{
    Stop();
}

void StateSaver::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void StateSaver::Run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;)
    {
        const bool stop = stopping_;
        const std::uint64_t revision = world_.Revision();
        if (revision != saved_ || stop)
        {
            lock.unlock();
            std::string error;
            if (SaveState(world_, path_, error))
                saved_ = revision;
            else
                LogError("state: " + error);
            lock.lock();
        }
        if (stop)
            return;
        cv_.wait_for(lock, std::chrono::milliseconds(intervalMs_), [this] { return stopping_; });
    }
}

} // namespace torvosim
