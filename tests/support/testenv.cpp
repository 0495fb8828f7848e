#include "tests/support/testenv.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvntest
{

const std::string& TestRoot()
{
    static const std::string root = []
    {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvntest-XXXXXX";
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("cannot create the test folder");
        return tmpl;
    }();
    return root;
}

std::string MakeTempDir(const std::string& hint)
{
    static std::atomic<int> counter{0};
    const std::string dir = TestRoot() + "/" + hint + "-" + std::to_string(++counter);
    if (mkdir(dir.c_str(), 0755) != 0)
        throw std::runtime_error("cannot create " + dir);
    return dir;
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool PollUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

CommandResult RunCommand(const std::string& commandLine)
{
    CommandResult result;
    const std::string errPath = MakeTempDir("stderr") + "/err.txt";
    FILE* pipe = ::popen((commandLine + " 2>'" + errPath + "'").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.out.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.err = ReadFile(errPath);
    return result;
}

} // namespace kvntest
