# Rooms and their floors, enforced by the compiler. A room's target publishes an include root
# that holds that room alone (a link named after the room in a folder of its own), so that
# "#include "link/cardframe.h"" resolves only for targets that link the link room, and an
# include of a room the target does not use fails to build.
#   kavro_room_headers(target room [PUBLIC|INTERFACE])
function(kavro_room_headers target room)
    set(_scope PUBLIC)
    if(ARGC GREATER 2)
        set(_scope ${ARGV2})
    endif()
    set(_root ${CMAKE_BINARY_DIR}/rooms/${room})
    if(NOT EXISTS ${_root}/${room})
        file(MAKE_DIRECTORY ${_root})
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${room} ${_root}/${room} SYMBOLIC)
    endif()
    target_include_directories(${target} ${_scope} ${_root})
endfunction()

# The board library's C header, by its bare name "kavro_iolb.h", for the callers of the
# interface: its own folder holds nothing else.
function(kavro_iolb_header target)
    set(_scope PUBLIC)
    if(ARGC GREATER 1)
        set(_scope ${ARGV1})
    endif()
    target_include_directories(${target} ${_scope} ${PROJECT_SOURCE_DIR}/boardlib/include)
endfunction()
