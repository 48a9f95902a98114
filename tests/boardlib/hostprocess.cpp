/*
 * Starts the board host program from the test binary's folder as a child with pipes on its
 * standard input and output, and gives tests line-based access to it. The constructor launches the
 * host with a port and options, then starts a drain thread. That thread appends all host output to
 * m_pending under m_mutex and signals m_more. The constructor then waits for a first line starting
 * "listening " and sets m_port from it. readLine takes whole lines out of m_pending, and
 * waitForMatch, waitForLine, waitForLineStarting and hitsUntil build on it with deadlines. The
 * destructor closes the host's input, gives the host time to exit, ends it if it does not, and
 * only then joins the drain thread.
 */
#include "hostprocess.h"

#include <cstdlib>
#include <vector>

#ifdef _WIN32

#include <windows.h>

std::string programDirectory()
{
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // n equal to MAX_PATH means the path was cut short; both failure cases fall back to the
    // current folder.
    if (n == 0 || n >= MAX_PATH)
        return ".";
    std::string p(path, n);
    // Cuts at the last separator of either kind, so a\b\run.exe gives a\b.
    return p.substr(0, p.find_last_of("\\/"));
}

bool underWine()
{
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    // True only when ntdll exports wine_get_version, which the native Windows ntdll does not.
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

namespace {

std::string quoted(const std::string &arg)
{
    // The arguments here hold no quotes or backslashes before quotes; spaces are all there is.
    return arg.find(' ') == std::string::npos ? arg : "\"" + arg + "\"";
}

} // namespace

HostProcess::HostProcess(unsigned short port, bool udp,
                         const std::vector<std::string> &extraArguments)
{
    // All four pipe ends are created inheritable. The calls below take that back from the parent's
    // ends, so the child holds no copy of its own input's write end, and closing inWrite gives the
    // host end of input.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
    if (!CreatePipe(&inRead, &inWrite, &inherit, 0) ||
        !CreatePipe(&outRead, &outWrite, &inherit, 0))
        return;
    // Only the child's ends are inherited.
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    const std::string host = programDirectory() + "\\kavro-board-host.exe";
    // With udp false this gives "<host> --port <port> --no-udp", followed by each extra argument,
    // quoted when it holds a space.
    std::string command = quoted(host) + " --port " + std::to_string(port);
    if (!udp)
        command += " --no-udp";
    for (const std::string &a : extraArguments)
        command += " " + quoted(a);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    // Standard error is the test's own, so host diagnostics appear directly.
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    // A writable, null-terminated copy, since CreateProcessA takes a non-const command-line
    // buffer.
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    const BOOL started = CreateProcessA(host.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &info);
    // The child's ends are closed in the parent whether or not the start worked; only then can the
    // host's exit end drain's ReadFile.
    CloseHandle(inRead);
    CloseHandle(outWrite);
    // Kept even after a failed start, so the destructor closes them.
    m_stdin = inWrite;
    m_stdout = outRead;
    if (!started)
        return;
    CloseHandle(info.hThread);
    m_process = info.hProcess;
    m_pid = long(info.dwProcessId);
    // Started before the first read, since readLine only sees what drain has appended.
    m_drain = std::thread([this] { drain(); });

    std::string first;
    if (readLine(first, std::chrono::milliseconds(20000)) && first.rfind("listening ", 0) == 0)
        m_port = static_cast<unsigned short>(std::atoi(first.substr(first.rfind(':') + 1).c_str()));
}

HostProcess::~HostProcess()
{
    if (m_stdin) {
        CloseHandle(m_stdin);
        m_stdin = nullptr;
    }
    if (m_process) {
        // End of input stops the host; a host that does not stop is ended.
        if (WaitForSingleObject(m_process, 5000) != WAIT_OBJECT_0) {
            TerminateProcess(m_process, 1);
            WaitForSingleObject(m_process, INFINITE);
        }
        CloseHandle(m_process);
        m_process = nullptr;
    }
    // Joined once the process is gone, when its output reaches end of file and drain returns.
    if (m_drain.joinable())
        m_drain.join();
    // Closed last, once drain no longer reads from it.
    if (m_stdout)
        CloseHandle(m_stdout);
}

void HostProcess::drain()
{
    char buf[4096];
    for (;;) {
        DWORD n = 0;
        const BOOL ok = ReadFile(m_stdout, buf, sizeof buf, &n, nullptr);
        // Taken on the final pass too, so readLine sees m_ended and the notification together.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!ok || n == 0) {
            m_ended = true;
            m_more.notify_all();
            return;
        }
        // The host writes its lines in text mode.
        for (DWORD i = 0; i < n; ++i)
            if (buf[i] != '\r')
                m_pending += buf[i];
        m_more.notify_all();
    }
}

void HostProcess::sendLine(const std::string &text)
{
    const std::string line = text + "\n";
    DWORD written = 0;
    if (m_stdin)
        WriteFile(m_stdin, line.data(), DWORD(line.size()), &written, nullptr);
}

void HostProcess::kill()
{
    if (m_process) {
        // Ends the host at once, without the destructor's grace period; the pipes stay open, and
        // drain stops when the host's output closes.
        TerminateProcess(m_process, 1);
        WaitForSingleObject(m_process, INFINITE);
        CloseHandle(m_process);
        m_process = nullptr;
        m_pid = -1;
    }
}

#else

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

bool underWine()
{
    return false;
}

std::string programDirectory()
{
    std::vector<char> buf(4096);
    // readlink does not null-terminate, so exactly n bytes are taken; /opt/t/run gives /opt/t.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return ".";
    std::string path(buf.data(), std::size_t(n));
    return path.substr(0, path.rfind('/'));
}

HostProcess::HostProcess(unsigned short port, bool udp,
                         const std::vector<std::string> &extraArguments)
{
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0)
        return;
    const std::string host = programDirectory() + "/kavro-board-host";
    const std::string portArg = std::to_string(port);
    // Made before the fork: the child of a threaded process must not allocate.
    std::vector<std::string> args{host, "--port", portArg};
    if (!udp)
        args.push_back("--no-udp");
    args.insert(args.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    // Negative after a failed fork, which the destructor's and kill's m_pid > 0 tests skip.
    m_pid = pid;
    // The child moves the pipe ends onto standard input and output and drops the parent's ends;
    // exit status 127 means the program could not be run.
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        ::execv(host.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // FD_CLOEXEC keeps these ends out of programs this process starts later, so no later child
    // holds the host's input open.
    m_stdin = in[1];
    m_stdout = out[0];
    ::fcntl(m_stdin, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_stdout, F_SETFD, FD_CLOEXEC);
    m_drain = std::thread([this] { drain(); });

    std::string line;
    // Waits up to 10 s here, where the Windows path allows 20 s.
    if (readLine(line, std::chrono::milliseconds(10000)) && line.rfind("listening ", 0) == 0)
        m_port = static_cast<unsigned short>(std::atoi(line.substr(line.rfind(':') + 1).c_str()));
}

HostProcess::~HostProcess()
{
    if (m_stdin >= 0)
        ::close(m_stdin);
    if (m_pid > 0) {
        // End of input stops the host; a host that does not stop is killed.
        for (int i = 0; i < 300; ++i) {
            // Up to 300 polls 10 ms apart, about 3 s, for the host to exit on its own; a reaped
            // host gets m_pid -1 and is not killed.
            if (::waitpid(pid_t(m_pid), nullptr, WNOHANG) == pid_t(m_pid)) {
                m_pid = -1;
                break;
            }
            ::usleep(10000);
        }
        if (m_pid > 0) {
            ::kill(pid_t(m_pid), SIGKILL);
            ::waitpid(pid_t(m_pid), nullptr, 0);
        }
    }
    // The host has ended, so its output reaches its end and the drain stops.
    if (m_drain.joinable())
        m_drain.join();
    if (m_stdout >= 0)
        ::close(m_stdout);
}

void HostProcess::drain()
{
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(m_stdout, buf, sizeof buf);
        // A read cut short by a signal is retried rather than taken as the end.
        if (n < 0 && errno == EINTR)
            continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Zero is end of file, once every holder of the write end has closed it; a read error also
        // ends the drain.
        if (n <= 0) {
            m_ended = true;
            m_more.notify_all();
            return;
        }
        m_pending.append(buf, std::size_t(n));
        m_more.notify_all();
    }
}

void HostProcess::sendLine(const std::string &text)
{
    const std::string line = text + "\n";
    [[maybe_unused]] auto n = ::write(m_stdin, line.data(), line.size());
}

void HostProcess::kill()
{
    if (m_pid > 0) {
        ::kill(pid_t(m_pid), SIGKILL);
        ::waitpid(pid_t(m_pid), nullptr, 0);
        m_pid = -1;
    }
}

#endif

void HostProcess::setInput(int bit, bool on)
{
    // setInput(3, true) sends "in 3 1".
    sendLine("in " + std::to_string(bit) + (on ? " 1" : " 0"));
}

bool HostProcess::readLine(std::string &line, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Wakes when a whole line is pending or the output has ended; on timeout whole is false.
    const bool whole = m_more.wait_for(
        lock, timeout, [&] { return m_pending.find('\n') != std::string::npos || m_ended; });
    const auto nl = m_pending.find('\n');
    // After the end, a last piece with no newline stays in m_pending and is never returned.
    if (!whole || nl == std::string::npos)
        return false;
    line = m_pending.substr(0, nl);
    // Removes the line and its newline, so each line is returned once.
    m_pending.erase(0, nl + 1);
    return true;
}

bool HostProcess::waitForLine(const std::string &wanted, std::chrono::milliseconds timeout)
{
    // Lines that do not match are consumed and lost.
    return waitForMatch([&](const std::string &line) { return line == wanted; }, timeout)
        .has_value();
}

int HostProcess::hitsUntil(const std::string &kind, const std::string &endLine)
{
    int hits = 0;
    for (;;) {
        // An empty prefix matches any line. An empty result, meaning 5 s with no line or the end
        // of output, stops the count as endLine does, and so does an empty line from the host.
        const std::string line = waitForLineStarting("", std::chrono::milliseconds(5000));
        if (line.empty() || line == endLine)
            return hits;
        // With kind "rise", "hit 0 rise 12" counts and "hit 0 rising" does not.
        if (line.rfind("hit 0 " + kind + " ", 0) == 0)
            ++hits;
    }
}

std::string HostProcess::waitForLineStarting(const std::string &prefix,
                                             std::chrono::milliseconds timeout)
{
    // No match before the deadline gives an empty string.
    return waitForMatch([&](const std::string &line) { return line.rfind(prefix, 0) == 0; },
                        timeout)
        .value_or(std::string());
}

std::optional<std::string>
HostProcess::waitForMatch(const std::function<bool(const std::string &)> &match,
                          std::chrono::milliseconds timeout)
{
    // One deadline covers the whole search, so non-matching lines use up its time; each readLine
    // gets only what is left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A timeout or the end of output stops the search at once.
        if (!readLine(line, left))
            return std::nullopt;
        if (match(line))
            return line;
    }
    return std::nullopt;
}
