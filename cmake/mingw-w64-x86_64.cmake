# Cross-compiling for 64-bit Windows with Debian's MinGW-w64, posix threads (std::thread and
# std::mutex need them). Libraries and headers come only from the MinGW root and from the
# folders given in KAVRO_MINGW_ROOTS (the build's own third-party builds, a Qt for MinGW).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_kavro_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_kavro_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_kavro_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_kavro_mingw}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${_kavro_mingw} ${KAVRO_MINGW_ROOTS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config too: the Linux system's .pc files (libmodbus's) would hand Linux headers over.
set(_kavro_pc_dirs "")
foreach(_kavro_root /usr/${_kavro_mingw} ${KAVRO_MINGW_ROOTS})
    list(APPEND _kavro_pc_dirs ${_kavro_root}/lib/pkgconfig ${_kavro_root}/share/pkgconfig)
endforeach()
string(REPLACE ";" ":" _kavro_pc_dirs "${_kavro_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_kavro_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
# Tests run under Wine.
find_program(KAVRO_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(KAVRO_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KAVRO_WINE})
endif()
# try_compile projects see the same roots.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KAVRO_MINGW_ROOTS)
