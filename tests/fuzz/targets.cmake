# The fuzz targets and what each needs. tests/fuzz builds them with libFuzzer (SINUSFIT_FUZZ);
# tests/reliability builds them with replay.cpp, so that every build replays the seed corpora.
set(SINUSFIT_FUZZ_TARGETS fuzz_call fuzz_loader fuzz_modulefile)
if(TARGET mexcall_lang)
  list(APPEND SINUSFIT_FUZZ_TARGETS fuzz_expr fuzz_numfile fuzz_csv)
endif()

# Adds fuzz target `name`'s source and libraries to the executable `target`.
function(sinusfit_fuzz_target target name)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz/${name}.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  if(name STREQUAL "fuzz_expr" OR name STREQUAL "fuzz_numfile" OR name STREQUAL "fuzz_csv")
    target_link_libraries(${target} PRIVATE mexcall_lang)
  elseif(name STREQUAL "fuzz_modulefile")
    target_link_libraries(${target} PRIVATE mexhost)
  else()
    target_link_libraries(${target} PRIVATE mexhost mx ${CMAKE_DL_LIBS})
    target_compile_definitions(${target} PRIVATE
      SINUSFIT_MODULE_PATH="$<TARGET_FILE:sinusfit>"
      HOSTILE_SHAPESHIFTER_PATH="$<TARGET_FILE:hostile_shapeshifter>")
    add_dependencies(${target} sinusfit hostile_shapeshifter)
  endif()
endfunction()
