# The fuzz targets. Each is tests/fuzz/<name>.cpp with its seed corpus in corpus/<name>/ and,
# optionally, extra libFuzzer flags in <name>.options (one line). tests/fuzz builds them with
# libFuzzer (SINUSFIT_FUZZ) and scripts/fuzz runs every one listed here; tests/reliability
# builds them with replay.cpp, so that every build replays the seed corpora.
#
# A new target is one line: sinusfit_fuzz(NAME KIND), where KIND says what it links:
#   HOST  the host and the runtime, with the sinusfit module and the hostile modules built
#   LANG  mexcall's argument language and readers (only when mexcall is built)
set(SINUSFIT_FUZZ_TARGETS)
macro(sinusfit_fuzz name kind)
  if(NOT "${kind}" STREQUAL "LANG" OR TARGET mexcall_lang)
    list(APPEND SINUSFIT_FUZZ_TARGETS ${name})
    set(SINUSFIT_FUZZ_KIND_${name} ${kind})
  endif()
endmacro()

sinusfit_fuzz(fuzz_call HOST)
sinusfit_fuzz(fuzz_loader HOST)
sinusfit_fuzz(fuzz_expr LANG)
sinusfit_fuzz(fuzz_numfile LANG)
sinusfit_fuzz(fuzz_csv LANG)
sinusfit_fuzz(fuzz_modulefile HOST)

# Adds fuzz target `name`'s source and libraries to the executable `target`.
function(sinusfit_fuzz_target target name)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz/${name}.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  if(SINUSFIT_FUZZ_KIND_${name} STREQUAL "LANG")
    target_link_libraries(${target} PRIVATE mexcall_lang)
  elseif(name STREQUAL "fuzz_modulefile")
    target_link_libraries(${target} PRIVATE mexhost)
  else()
    target_link_libraries(${target} PRIVATE mexhost mx ${CMAKE_DL_LIBS})
    target_compile_definitions(${target} PRIVATE
      SINUSFIT_MODULE_PATH="$<TARGET_FILE:sinusfit>"
      HOSTILE_SHAPESHIFTER_PATH="$<TARGET_FILE:hostile_shapeshifter>"
      HOSTILE_MODULE_DIR="${HOSTILE_MODULE_DIR}")
    add_dependencies(${target} sinusfit hostile_modules)
  endif()
endfunction()
