# The Wireshark dissector (tools/wireshark/kavro.lua) as tshark runs it: on byte streams made
# from the link vectors, and against the host's own trace of traffic captured on lo (that one
# needs root and tcpdump). Both exit 77 without tshark.
set(_kavro_dissector ${PROJECT_SOURCE_DIR}/tools/wireshark/kavro.lua)
add_test(NAME wire_dissector_streams
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/dissector_stream_test.py
            --dissector ${_kavro_dissector}
            --vectors ${PROJECT_SOURCE_DIR}/tests/data/board-link.json)
add_test(NAME wire_dissector_live
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/dissector_live_test.py
            --bin $<TARGET_FILE_DIR:kavro-board-host> --dissector ${_kavro_dissector})
set_tests_properties(wire_dissector_streams PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
set_tests_properties(wire_dissector_live PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
