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
  # What a consumer builds against (CMake component `development`; with the runtime in the
  # Debian package sinusfit).
  set(SINUSFIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sinusfit)
  install(FILES ${SINUSFIT_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sinusfit
          COMPONENT development)
  install(EXPORT sinusfitTargets NAMESPACE sinusfit:: DESTINATION ${SINUSFIT_CMAKE_DIR}
          COMPONENT development)
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/sinusfitConfig.cmake.in
    ${PROJECT_BINARY_DIR}/sinusfitConfig.cmake INSTALL_DESTINATION ${SINUSFIT_CMAKE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/sinusfitConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/sinusfitConfig.cmake
                ${PROJECT_BINARY_DIR}/sinusfitConfigVersion.cmake
          DESTINATION ${SINUSFIT_CMAKE_DIR} COMPONENT development)

  # pkg-config: the prefix the tree is installed to is written into sinusfit.pc when it is
  # installed (cmake --install --prefix, DESTDIR, cpack): pkgconf escapes every byte of
  # ${pcfiledir} that is not plain ASCII, which makes a path built from it unusable.
  set(SINUSFIT_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/installpc.cmake.in ${PROJECT_BINARY_DIR}/installpc.cmake.in @ONLY)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/installpc.cmake INPUT ${PROJECT_BINARY_DIR}/installpc.cmake.in)
  install(SCRIPT ${PROJECT_BINARY_DIR}/installpc.cmake COMPONENT development)

  if(TARGET mexcall)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/mexcall.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT runtime)
  endif()

  # The licence, in Debian's machine-readable form, in the documentation folder of each Debian
  # package: sinusfit and, when they are built, python3-sinusfit and octave-sinusfit.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  string(REGEX REPLACE "^.*Copyright \\(c\\)[^\n]*\n\n" "" licence "${licence}")
  string(REGEX REPLACE "\n+$" "" licence "${licence}")
  string(REPLACE "\n\n" "\n.\n" licence "${licence}")
  string(REPLACE "\n" "\n " SINUSFIT_EXPAT_TEXT " ${licence}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
  set(SINUSFIT_DOC_PACKAGES sinusfit:runtime)
  if(TARGET sinusfit_python)
    list(APPEND SINUSFIT_DOC_PACKAGES python3-sinusfit:python)
  endif()
  if(TARGET sinusfit_octave)
    list(APPEND SINUSFIT_DOC_PACKAGES octave-sinusfit:octave)
  endif()
  foreach(entry IN LISTS SINUSFIT_DOC_PACKAGES)
    string(REPLACE ":" ";" entry ${entry})
    list(GET entry 0 package)
    list(GET entry 1 component)
    install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
            COMPONENT ${component})
  endforeach()
endif()

# cpack -G DEB: the Debian packages, for /usr, one per part with what it needs declared:
#   sinusfit          the module, the runtime, mexcall and the SDK (components runtime, development)
#   python3-sinusfit  the Python package (component python), for the Python it was built for
#   octave-sinusfit   the Octave files (component octave), for the Octave ABI they were built for
# Each one's shared-library dependencies, with their versions, come from dpkg-shlibdeps; our own
# libraries in lib/sinusfit are found in the build tree (they are in the package sinusfit).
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
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(CPACK_COMPONENT_RUNTIME_GROUP sinusfit)
  set(CPACK_COMPONENT_DEVELOPMENT_GROUP sinusfit)
  set(CPACK_DEBIAN_SINUSFIT_PACKAGE_NAME sinusfit)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Our libraries from the build tree; Octave's from its own folder, outside the linker's path.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  if(TARGET sinusfit_octave AND SINUSFIT_OCTAVE_LIBRARY_DIR)
    list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${SINUSFIT_OCTAVE_LIBRARY_DIR})
  endif()
  set(sinusfit_exact "sinusfit (= ${PROJECT_VERSION})")

  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-sinusfit)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION "sinusfit for Python 3 with numpy (and Dask)")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${sinusfit_exact}, python3-numpy")
  if(TARGET sinusfit_python)
    # The extension's name says the Python it is built for: _host.cpython-311-....so.
    get_target_property(suffix sinusfit_python SUFFIX)
    if(suffix MATCHES "cpython-3([0-9]+)")
      math(EXPR next "${CMAKE_MATCH_1} + 1")
      set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
          "${sinusfit_exact}, python3 (>= 3.${CMAKE_MATCH_1}), python3 (<< 3.${next}), python3-numpy")
    endif()
  endif()

  set(CPACK_DEBIAN_OCTAVE_PACKAGE_NAME octave-sinusfit)
  set(CPACK_DEBIAN_OCTAVE_PACKAGE_SECTION math)
  set(CPACK_COMPONENT_OCTAVE_DESCRIPTION "sinusfit for GNU Octave (addpath /usr/share/sinusfit/octave)")
  set(CPACK_DEBIAN_OCTAVE_PACKAGE_DEPENDS "${sinusfit_exact}")
  if(SINUSFIT_OCTAVE_ABI_PACKAGE)
    string(APPEND CPACK_DEBIAN_OCTAVE_PACKAGE_DEPENDS ", ${SINUSFIT_OCTAVE_ABI_PACKAGE}")
  endif()
  set(suggests "")
  if(TARGET sinusfit_python)
    list(APPEND suggests python3-sinusfit)
  endif()
  if(TARGET sinusfit_octave)
    list(APPEND suggests octave-sinusfit)
  endif()
  list(JOIN suggests ", " CPACK_DEBIAN_SINUSFIT_PACKAGE_SUGGESTS)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_GENERATOR DEB)
  include(CPack)
endif()
