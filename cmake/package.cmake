# The SDK as a consumer sees it: every public header under include/sinusfit/, the CMake package
# (find_package(sinusfit) gives sinusfit::mexhost, sinusfit::mx, sinusfit::matlb,
# sinusfit::module and sinusfit_MODULE), sinusfit.pc, the man page, and the Debian package.
include(CMakePackageConfigHelpers)

set(SINUSFIT_PUBLIC_HEADERS
  ${PROJECT_SOURCE_DIR}/runtime/libmx.h
  ${PROJECT_SOURCE_DIR}/runtime/libmatlb.h
  ${PROJECT_SOURCE_DIR}/platform/host/mexhost.h
  ${PROJECT_SOURCE_DIR}/platform/host/fit.h)

# The build tree's include/sinusfit/ links to the headers where they live, so that a header
# that includes <sinusfit/libmx.h> compiles the same way before and after installation.
set(SINUSFIT_BUILD_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include/sinusfit)
file(MAKE_DIRECTORY ${SINUSFIT_BUILD_INCLUDE_DIR})
foreach(header IN LISTS SINUSFIT_PUBLIC_HEADERS)
  get_filename_component(name ${header} NAME)
  file(CREATE_LINK ${header} ${SINUSFIT_BUILD_INCLUDE_DIR}/${name} COPY_ON_ERROR SYMBOLIC)
endforeach()

# Namespaced names, the same inside a parent project (add_subdirectory) as from the package.
add_library(sinusfit::mx ALIAS mx)
add_library(sinusfit::matlb ALIAS matlb)
add_library(sinusfit::mexhost ALIAS mexhost)
add_library(sinusfit::module ALIAS sinusfit)

if(SINUSFIT_INSTALL)
  set(SINUSFIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sinusfit)
  install(FILES ${SINUSFIT_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sinusfit)
  install(EXPORT sinusfitTargets NAMESPACE sinusfit:: DESTINATION ${SINUSFIT_CMAKE_DIR})
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/sinusfitConfig.cmake.in
    ${PROJECT_BINARY_DIR}/sinusfitConfig.cmake INSTALL_DESTINATION ${SINUSFIT_CMAKE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/sinusfitConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/sinusfitConfig.cmake
                ${PROJECT_BINARY_DIR}/sinusfitConfigVersion.cmake
          DESTINATION ${SINUSFIT_CMAKE_DIR})

  # pkg-config: the prefix is found from the .pc file's own place, so the file stays right
  # wherever the tree is installed or unpacked.
  set(SINUSFIT_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  file(RELATIVE_PATH SINUSFIT_PC_TO_PREFIX
       ${CMAKE_INSTALL_PREFIX}/${SINUSFIT_PC_DIR} ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" SINUSFIT_PC_TO_PREFIX "${SINUSFIT_PC_TO_PREFIX}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/sinusfit.pc.in ${PROJECT_BINARY_DIR}/sinusfit.pc.in @ONLY)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/sinusfit.pc INPUT ${PROJECT_BINARY_DIR}/sinusfit.pc.in)
  install(FILES ${PROJECT_BINARY_DIR}/sinusfit.pc DESTINATION ${SINUSFIT_PC_DIR})

  if(TARGET mexcall)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/mexcall.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()

# cpack -G DEB: one package with everything installed (the command, the module, the runtime,
# the SDK, the man page, the Octave files and, when built, the Python package), for /usr.
if(SINUSFIT_TOP_LEVEL)
  set(CPACK_PACKAGE_NAME sinusfit)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "amplitude and phase of one frequency in a sampled signal (module, runtime, CLI, SDK)")
  set(CPACK_PACKAGE_CONTACT "sinusfit developers <sinusfit@localhost>")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION science)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
    set(SINUSFIT_DEB_ARCHITECTURE i386)  # dpkg would name the build machine's
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${SINUSFIT_DEB_ARCHITECTURE})
  endif()
  # The Octave files need Octave and the Python package numpy; the rest only the C++ runtime.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "octave, python3-numpy")
  set(CPACK_STRIP_FILES ON)
  set(CPACK_GENERATOR DEB)
  include(CPack)
endif()
