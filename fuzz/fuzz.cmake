# libFuzzer targets (clang, -DKORVELDB_FUZZ=ON). Each target is fuzz/fuzz_<name>.cc plus the domain
# sources it needs; add new targets at the end.
set(FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
get_target_property(_fuzz_fb_inc flatbuffers::flatbuffers INTERFACE_INCLUDE_DIRECTORIES)

function(kdb_fuzz_target name)
  add_executable(fuzz_${name} ${CMAKE_SOURCE_DIR}/fuzz/fuzz_${name}.cc ${ARGN})
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${GEN_DIR})
  target_compile_options(fuzz_${name} PRIVATE ${FUZZ_FLAGS})
  target_link_options(fuzz_${name} PRIVATE ${FUZZ_FLAGS})
endfunction()

# URL parser and form encoding.
set(FUZZ_URL_SRC ${DOMAIN_SRC})
list(FILTER FUZZ_URL_SRC INCLUDE REGEX "/src/url/")
kdb_fuzz_target(url ${FUZZ_URL_SRC})
target_link_libraries(fuzz_url PRIVATE ICU::uc)

# Arrow IPC reader, writer and JSON rows.
file(GLOB FUZZ_ARROW_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/arrow/*.cc ${CMAKE_SOURCE_DIR}/src/common/*.cc)
kdb_fuzz_target(arrow_reader ${FUZZ_ARROW_SRC})
add_dependencies(fuzz_arrow_reader arrow_fbs)
if(_fuzz_fb_inc)
  target_include_directories(fuzz_arrow_reader SYSTEM PRIVATE ${_fuzz_fb_inc})
endif()
