// kvn_loopback_only: runs a command where loopback is the only network and
// the name server it is given listens on loopback too, and fails when the
// command asked that name server anything. It shows that what a test looks up
// never leaves the machine: the command runs in network and mount namespaces
// of its own (a user namespace too when not root), with /etc/resolv.conf
// naming 127.0.0.1, where this program answers every question "no such name"
// and notes it.
//
// Exit: the command's status when it failed; 1 when it ran well but asked the
// name server; 77 (a skip for ctest) where the machine allows no namespace.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace
{

const int kSkip = 77;

const char* const kUsage = "Usage: kvn_loopback_only COMMAND [ARGUMENT...]\n"
                           "Runs COMMAND with loopback as its only network and fails when it sends a name\n"
                           "lookup to a name server. Exit: the command's status when it failed, 1 when it\n"
                           "asked a name server, 77 when this machine allows no network namespace.\n";

bool WriteText(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

bool EnterNamespaces()
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0)
        return ::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0;
    // The user keeps its own ids inside, so the command runs as that user.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0)
        return false;
    return WriteText("/proc/self/setgroups", "deny") &&
           WriteText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
           WriteText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

bool BringUpLoopback()
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    ::close(s);
    return ok;
}

// /etc/resolv.conf, for this mount namespace only, names 127.0.0.1.
bool PointResolverAtLoopback(std::string& scratch)
{
    // Beside the run's other temporary files: TMPDIR, else the current folder.
    const char* temp = std::getenv("TMPDIR");
    std::string folder = std::string(temp && *temp ? temp : ".") + "/kvn_loopback_only.XXXXXX";
    if (!::mkdtemp(folder.data()))
        return false;
    scratch = folder;
    const std::string conf = scratch + "/resolv.conf";
    const int fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::string text = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

int BindLoopback(int type, int port)
{
    const int s = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && ::listen(s, 8) != 0))
    {
        ::close(s);
        return -1;
    }
    return s;
}

// The name asked in a DNS question (labels after the 12-byte header).
std::string QuestionName(const unsigned char* message, size_t size)
{
    std::string name;
    for (size_t at = 12; at < size && message[at] != 0;)
    {
        const size_t length = message[at++];
        if (length > 63 || at + length > size)
            break;
        if (!name.empty())
            name += '.';
        name.append(reinterpret_cast<const char*>(message + at), length);
        at += length;
    }
    return name.empty() ? "(unreadable question)" : name;
}

// Notes the question and answers "no such name" so the asker need not wait.
void AnswerQuestion(int udp, std::set<std::string>& asked)
{
    unsigned char message[512];
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t n =
        ::recvfrom(udp, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (n < 12)
        return;
    asked.insert(QuestionName(message, static_cast<size_t>(n)));
    message[2] = static_cast<unsigned char>(0x80 | (message[2] & 0x79)); // a response, same opcode and RD
    message[3] = 0x83;                                                   // RA, NXDOMAIN
    ::sendto(udp, message, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromSize);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
    {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 2)
    {
        std::fputs("kvn_loopback_only: no command given\n", stderr);
        std::fputs(kUsage, stderr);
        return 2;
    }
    // It takes no option: a command never starts with a dash.
    if (argv[1][0] == '-')
    {
        std::fprintf(stderr, "kvn_loopback_only: unknown option %s (it takes none; see --help)\n", argv[1]);
        return 2;
    }
    std::string scratch;
    if (!EnterNamespaces() || !BringUpLoopback() || !PointResolverAtLoopback(scratch))
    {
        std::fprintf(stderr,
                     "kvn_loopback_only: this machine allows no network namespace here (%s); skipped\n",
                     std::strerror(errno));
        return kSkip;
    }
    const int udp = BindLoopback(SOCK_DGRAM, 53);
    const int tcp = BindLoopback(SOCK_STREAM, 53);
    if (udp < 0 || tcp < 0)
    {
        std::fprintf(stderr, "kvn_loopback_only: cannot listen on 127.0.0.1:53: %s\n", std::strerror(errno));
        return kSkip;
    }

    const pid_t child = ::fork();
    if (child < 0)
        return 2;
    if (child == 0)
    {
        ::execvp(argv[1], argv + 1);
        std::fprintf(stderr, "kvn_loopback_only: cannot run %s: %s\n", argv[1], std::strerror(errno));
        _exit(127);
    }

    std::set<std::string> asked;
    int status = 0;
    for (;;)
    {
        pollfd watched[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
        // The wait ends on a question or, at the latest, to look for the
        // command's end.
        ::poll(watched, 2, 100);
        if (watched[0].revents & POLLIN)
            AnswerQuestion(udp, asked);
        if (watched[1].revents & POLLIN)
        {
            const int connection = ::accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0)
            {
                asked.insert("(a question over TCP)");
                ::close(connection);
            }
        }
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child)
            break;
    }
    ::umount("/etc/resolv.conf");
    ::unlink((scratch + "/resolv.conf").c_str());
    ::rmdir(scratch.c_str());

    for (const std::string& name : asked)
        std::fprintf(stderr, "kvn_loopback_only: a name server was asked for \"%s\"\n", name.c_str());
    if (!WIFEXITED(status))
        return 1;
    if (WEXITSTATUS(status) != 0)
        return WEXITSTATUS(status);
    return asked.empty() ? 0 : 1;
}
