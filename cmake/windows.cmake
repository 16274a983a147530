# The Windows build: what cannot exist there is off, the compiler's runtime DLLs are copied
# into bin/ by the build itself, and the header-only dependencies are seen through their
# header folders alone (their CMake packages point at /usr/include, whose C library headers
# would collide with mingw's).
set(SINUSFIT_OCTAVE OFF CACHE BOOL "" FORCE)
set(SINUSFIT_FUZZ OFF CACHE BOOL "" FORCE)
set(SINUSFIT_SANITIZE OFF CACHE BOOL "" FORCE)
set(SINUSFIT_BENCH OFF CACHE BOOL "" FORCE)
set(SINUSFIT_PYTHON OFF CACHE STRING "" FORCE)

# Test discovery runs the executables under Wine: at test time, in the test environment.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# Exceptions cross DLL boundaries only when every binary shares libgcc_s_dw2-1.dll.
add_link_options(-shared-libgcc)

set(header_dir ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${header_dir})
foreach(dir CLI nlohmann)
  if(EXISTS /usr/include/${dir} AND NOT EXISTS ${header_dir}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${header_dir}/${dir} SYMBOLIC)
  endif()
endforeach()
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${header_dir})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${header_dir})

# The compiler's runtime, beside the binaries that need it.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                OUTPUT_VARIABLE stdcxx_dll OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_dw2-1.dll
                OUTPUT_VARIABLE gcc_dll OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libwinpthread-1.dll
                OUTPUT_VARIABLE pthread_dll OUTPUT_STRIP_TRAILING_WHITESPACE)
set(SINUSFIT_RUNTIME_DLLS ${stdcxx_dll} ${gcc_dll} ${pthread_dll})
foreach(dll IN LISTS SINUSFIT_RUNTIME_DLLS)
  if(NOT IS_ABSOLUTE ${dll} OR NOT EXISTS ${dll})
    message(FATAL_ERROR "the compiler's runtime DLL ${dll} is not found")
  endif()
endforeach()
set(runtime_copies)
foreach(dll IN LISTS SINUSFIT_RUNTIME_DLLS)
  get_filename_component(name ${dll} NAME)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/bin/${name}
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dll} ${CMAKE_BINARY_DIR}/bin/${name}
                     DEPENDS ${dll})
  list(APPEND runtime_copies ${CMAKE_BINARY_DIR}/bin/${name})
endforeach()
add_custom_target(compiler_runtime_dlls ALL DEPENDS ${runtime_copies})
install(FILES ${SINUSFIT_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
