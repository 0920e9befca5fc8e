# libFuzzer targets (clang only); included by CMakeLists.txt when KORVELDB_FUZZ is ON.
set(FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
get_target_property(_fuzz_fb_inc flatbuffers::flatbuffers INTERFACE_INCLUDE_DIRECTORIES)

file(GLOB FUZZ_ARROW_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/arrow/*.cc)
add_executable(fuzz_arrow_reader fuzz/fuzz_arrow_reader.cc ${FUZZ_ARROW_SRC} src/common/result.cc)
add_dependencies(fuzz_arrow_reader arrow_fbs)
target_include_directories(fuzz_arrow_reader PRIVATE ${CMAKE_SOURCE_DIR}/src ${GEN_DIR})
if(_fuzz_fb_inc)
  target_include_directories(fuzz_arrow_reader SYSTEM PRIVATE ${_fuzz_fb_inc})
endif()
target_compile_options(fuzz_arrow_reader PRIVATE ${FUZZ_FLAGS})
target_link_options(fuzz_arrow_reader PRIVATE ${FUZZ_FLAGS})
