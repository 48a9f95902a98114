# Builds the two floor targets: the right include must compile, the wrong one must fail for
# want of the header, not for anything else.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target kavro_floor_right
                RESULT_VARIABLE right OUTPUT_VARIABLE right_out ERROR_VARIABLE right_out)
if(NOT right EQUAL 0)
    message(FATAL_ERROR "a room's own include did not build:\n${right_out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target kavro_floor_wrong
                RESULT_VARIABLE wrong OUTPUT_VARIABLE wrong_out ERROR_VARIABLE wrong_out)
if(wrong EQUAL 0)
    message(FATAL_ERROR "the link room could include the simulator: the floors are not enforced")
endif()
if(NOT wrong_out MATCHES "simulator/cardhost.h")
    message(FATAL_ERROR "the wrong include failed, but not for its header:\n${wrong_out}")
endif()
message(STATUS "refused as it should be: the link room cannot include simulator/cardhost.h")
