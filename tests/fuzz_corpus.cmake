# The seed corpus of every fuzz target (fuzz/corpus/<target>) replayed through
# the target's own harness as an ordinary test, so that the inputs that once
# found faults keep being checked by every build, the sanitizer and
# big-endian builds included. libFuzzer itself is not needed: a small driver
# (fuzz/replay_main.cpp) feeds the files.
set(ZOKFW_FUZZ_DIR ${CMAKE_SOURCE_DIR}/fuzz)
set(ZOKFW_SOURCE_DIR ${CMAKE_SOURCE_DIR})
include(${ZOKFW_FUZZ_DIR}/targets.cmake)
zokfw_fuzz_providers(${ZOKFW_FUZZ_DIR})

foreach(row ${ZOKFW_FUZZ_TARGETS})
  zokfw_fuzz_target_fields("${row}" name source)
  set(exe fuzz_replay_${name})
  add_executable(${exe} ${ZOKFW_FUZZ_DIR}/${source} ${ZOKFW_FUZZ_DIR}/replay_main.cpp)
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
  target_compile_definitions(${exe} PRIVATE
    ZOKFW_FUZZ_DIR="${CMAKE_BINARY_DIR}" ZOKFW_FUZZ_SOURCE_DIR="${ZOKFW_FUZZ_DIR}")
  if(name MATCHES "_rom$")
    target_compile_definitions(${exe} PRIVATE FUZZ_ROM=${name})
  endif()
  target_link_libraries(${exe} PRIVATE zokfw zokfw_unzip zokfw_sigverify
                        PkgConfig::LIBXML2 PkgConfig::ZLIB ${CMAKE_DL_LIBS})
  add_dependencies(${exe} zokfw_chassis hbxrpc_c fuzz_provider fuzz_provider2
                   fuzz_provider_refuse fuzz_provider_noupdate)
  add_test(NAME FuzzCorpus.${name} COMMAND ${exe} ${ZOKFW_FUZZ_DIR}/corpus/${name})
  set_tests_properties(FuzzCorpus.${name} PROPERTIES TIMEOUT 300)
endforeach()
