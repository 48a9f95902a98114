/*
 * Loads a board library at run time and fills a BoardApi with its function pointers, through
 * LoadLibraryA and GetProcAddress on Windows or dlopen and dlsym elsewhere. loadBoardLibrary tries
 * candidate paths in order until one loads, then looks up the fourteen required entry points and
 * finally the two optional link-statistics ones. The library handle is never closed here.
 */
#include "boardapi.h"

#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <climits>
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace kavro::platform {

namespace {

#ifdef _WIN32
using Handle = HMODULE;

Handle openLibrary(const std::string &path, std::string &error)
{
    Handle h = LoadLibraryA(path.c_str());
    if (!h)
        error = "Windows error " + std::to_string(GetLastError());
    return h;
}

void *symbol(Handle h, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(h, name));
}

// Returns the running program's folder with its trailing separator, or an empty string if the path
// cannot be read or would not fit in MAX_PATH.
std::string programFolder()
{
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return std::string();
    std::string p(path, n);
    const auto slash = p.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}
#else
using Handle = void *;

Handle openLibrary(const std::string &path, std::string &error)
{
    // RTLD_NOW resolves all of the library's symbols at load, so an unresolved dependency fails
    // here rather than at a later call. RTLD_LOCAL keeps its symbols out of libraries loaded
    // afterwards.
    Handle h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char *why = dlerror();
        error = why ? why : "cannot load";
    }
    return h;
}

void *symbol(Handle h, const char *name)
{
    return dlsym(h, name);
}

std::string programFolder()
{
    char path[PATH_MAX];
    // readlink does not add a terminator, so the length n is used to build the string. One byte is
    // left spare, and any n not above zero is treated as failure.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return std::string();
    std::string p(path, std::size_t(n));
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}
#endif

// Stores the looked-up symbol cast to F and keeps only the first missing name, so an error message
// names a single function.
template <typename F> bool find(Handle h, const char *name, F &into, std::string &missing)
{
    into = reinterpret_cast<F>(symbol(h, name));
    if (!into && missing.empty())
        missing = name;
    return into != nullptr;
}

} // namespace

std::string boardLibraryFileName(const std::string &libraryName)
{
#ifdef _WIN32
    return libraryName + ".dll";
#else
    return "lib" + libraryName + ".so.1";
#endif
}

bool loadBoardLibrary(const std::string &libraryName, const std::string &explicitPath,
                      BoardApi &api, std::string &loadedFrom, std::string &error)
{
    const std::string file = boardLibraryFileName(libraryName);
    std::vector<std::string> candidates;
    // An explicit path is the only candidate, with no fallback to the default search.
    if (!explicitPath.empty()) {
        candidates.push_back(explicitPath);
    } else {
        if (const std::string here = programFolder(); !here.empty())
            candidates.push_back(here + file);
        // A bare file name leaves the search to the system loader's own path.
        candidates.push_back(file);
    }
    Handle h = nullptr;
    std::string why;
    for (const std::string &c : candidates) {
        std::string failed;
        h = openLibrary(c, failed);
        if (h) {
            loadedFrom = c;
            break;
        }
        // The last candidate's words are the ones that explain most.
        why = failed;
    }
    if (!h) {
        error = "cannot load the board library " + (explicitPath.empty() ? file : explicitPath) +
                ": " + why;
        return false;
    }
    std::string missing;
    // Filled in a local copy, so the caller's api changes only on full success.
    BoardApi a;
    find(h, "iolb_board_open", a.board_open, missing);
    find(h, "iolb_board_close", a.board_close, missing);
    find(h, "iolb_board_isconnected", a.board_isconnected, missing);
    find(h, "iolb_board_getboardinfo", a.board_getboardinfo, missing);
    find(h, "iolb_board_getcurframeno", a.board_getcurframeno, missing);
    find(h, "iolb_board_setcallback", a.board_setcallback, missing);
    find(h, "iolb_read_inport", a.read_inport, missing);
    find(h, "iolb_read_outport", a.read_outport, missing);
    find(h, "iolb_read_outbit", a.read_outbit, missing);
    find(h, "iolb_write_outbit", a.write_outbit, missing);
    find(h, "iolb_write_delayOff", a.write_delayOff, missing);
    find(h, "iolb_board_pulser_isbusy", a.board_pulser_isbusy, missing);
    find(h, "iolb_board_pulser_pulse", a.board_pulser_pulse, missing);
    find(h, "iolb_board_pulser_terminate", a.board_pulser_terminate, missing);
    if (!missing.empty()) {
        error = loadedFrom + " is not a board library: it has no " + missing;
        return false;
    }
    // Kept in a separate string, so a missing optional function leaves its pointer null without
    // failing the load.
    std::string optional;
    find(h, "iolb_board_getlinkstats", a.board_getlinkstats, optional);
    find(h, "iolb_board_resetlinkstats", a.board_resetlinkstats, optional);
    api = a;
    return true;
}

} // namespace kavro::platform
