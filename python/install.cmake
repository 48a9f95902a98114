# The Python package for the system's Python 3: Debian's interpreter reads
# /usr/lib/python3/dist-packages, so the package goes there with its metadata, whose entry
# point lets pytest load the plugin by itself. Included by the top-level install rules:
#
#     include(${PROJECT_SOURCE_DIR}/python/install.cmake)
#
# The version is the project's, as in python/pyproject.toml.
set(_kavro_py_dest lib/python3/dist-packages)
install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/kavro
        DESTINATION ${_kavro_py_dest}
        FILES_MATCHING PATTERN "*.py" PATTERN "py.typed"
        PATTERN "__pycache__" EXCLUDE)

set(_kavro_py_info ${CMAKE_BINARY_DIR}/python-dist-info/kavro-${PROJECT_VERSION}.dist-info)
file(WRITE ${_kavro_py_info}/METADATA
     "Metadata-Version: 2.1\nName: kavro\nVersion: ${PROJECT_VERSION}\n"
     "Summary: KAVRO digital I/O cards from Python\n")
file(WRITE ${_kavro_py_info}/entry_points.txt
     "[pytest11]\nkavro.pytest_plugin = kavro.pytest_plugin\n")
file(WRITE ${_kavro_py_info}/top_level.txt "kavro\n")
file(WRITE ${_kavro_py_info}/INSTALLER "cmake\n")
install(DIRECTORY ${_kavro_py_info} DESTINATION ${_kavro_py_dest})
