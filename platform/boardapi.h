#pragma once

#include "kavro_iolb.h"

#include <string>

namespace kavro::platform {

// The fourteen functions of a board library found at run time, so that one program works with
// whichever library is installed.
struct BoardApi
{
    decltype(&iolb_board_open) board_open = nullptr;
    decltype(&iolb_board_close) board_close = nullptr;
    decltype(&iolb_board_isconnected) board_isconnected = nullptr;
    decltype(&iolb_board_getboardinfo) board_getboardinfo = nullptr;
    decltype(&iolb_board_getcurframeno) board_getcurframeno = nullptr;
    decltype(&iolb_board_setcallback) board_setcallback = nullptr;
    decltype(&iolb_read_inport) read_inport = nullptr;
    decltype(&iolb_read_outport) read_outport = nullptr;
    decltype(&iolb_read_outbit) read_outbit = nullptr;
    decltype(&iolb_write_outbit) write_outbit = nullptr;
    decltype(&iolb_write_delayOff) write_delayOff = nullptr;
    decltype(&iolb_board_pulser_isbusy) board_pulser_isbusy = nullptr;
    decltype(&iolb_board_pulser_pulse) board_pulser_pulse = nullptr;
    decltype(&iolb_board_pulser_terminate) board_pulser_terminate = nullptr;
    // The link-health addition: null in a library that lacks it.
    decltype(&iolb_board_getlinkstats) board_getlinkstats = nullptr;
    decltype(&iolb_board_resetlinkstats) board_resetlinkstats = nullptr;
};

// The file name this platform gives a board library: "KAVRO_Net" -> "KAVRO_Net.dll" or
// "libKAVRO_Net.so.1".
std::string boardLibraryFileName(const std::string &libraryName);

// Loads a board library and finds its functions. explicitPath, when not empty, is the file to
// load; otherwise the library is looked for beside the running program, then where the
// system's loader looks. The library stays loaded until the process ends: its I/O thread may
// outlive the last call. On failure returns false and says why in error (which file, and the
// loader's words or the missing function).
bool loadBoardLibrary(const std::string &libraryName, const std::string &explicitPath,
                      BoardApi &api, std::string &loadedFrom, std::string &error);

} // namespace kavro::platform
