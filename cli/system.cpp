/*
 * Asks the operating system two things: which file holds the loaded board library's open function,
 * and this machine's host name. Each function has a Windows branch and a POSIX branch, and returns
 * an empty string when the system call fails.
 */
#include "system.h"

#include <cstring>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace kavro::cli {

std::string loadedLibraryPath(const platform::BoardApi &api)
{
    // The module that holds one of the library's functions is the library.
    void *function = nullptr;
    static_assert(sizeof function == sizeof api.board_open, "function and data pointers differ");
    // Standard C++ has no cast between function and object pointers, so the pointer's bytes are
    // copied; the static_assert above makes sure the sizes agree.
    std::memcpy(&function, &api.board_open, sizeof function);
    if (!function)
        return std::string();
#ifdef _WIN32
    HMODULE module = nullptr;
    // With the unchanged-refcount flag the lookup takes no reference on the module, so nothing has
    // to be released afterwards.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(function), &module))
        return std::string();
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
    // A count equal to MAX_PATH means the path was cut short, and it is then returned empty.
    return n > 0 && n < MAX_PATH ? std::string(path, n) : std::string();
#else
    Dl_info info{};
    if (!dladdr(function, &info) || !info.dli_fname)
        return std::string();
    // The loader keeps the name it was given: relative, or through a link.
    char *real = realpath(info.dli_fname, nullptr);
    if (!real)
        return info.dli_fname;
    std::string path(real);
    std::free(real);
    return path;
#endif
}

std::string machineName()
{
#ifdef _WIN32
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof name;
    // On success size holds the length without the terminator.
    return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
#else
    char name[HOST_NAME_MAX + 1] = {};
    // The buffer starts zeroed and its last byte is never handed over, so a name cut short still
    // ends in a NUL.
    return gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
#endif
}

} // namespace kavro::cli
