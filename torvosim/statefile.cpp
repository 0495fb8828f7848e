#include "torvosim/statefile.h"

#include "torvosim/filewrite.h"
#include "torvosim/scenario.h"
#include "torvosim/simlog.h"

#include <json/writer.h>

#include <mutex>

namespace torvosim
{

bool SaveState(const World& world, const std::string& path, std::string& error)
{
    // The saver thread and the control channel may save at the same time;
    // they share the temporary file, so one at a time.
    static std::mutex saving;
    std::lock_guard<std::mutex> lock(saving);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = " ";
    const std::string text = Json::writeString(writer, ScenarioToJson(world.Snapshot())) + "\n";
    // The state holds mailbox passwords: readable by the owner only.
    return WriteFileReplacing(path, text, 0600, error);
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
