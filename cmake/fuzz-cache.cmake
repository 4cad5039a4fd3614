# Initial cache of the fuzz build (make fuzz: cmake -C cmake/fuzz-cache.cmake): clang,
# ASan and UBSan on every object, libFuzzer's coverage on every object, only the fuzz
# targets and what they link. The shared sanitizer runtime serves the shared libraries
# too (clang links no runtime into a shared library by default, and ours are linked
# with --no-undefined); the programs find it through their rpath.
set(CMAKE_C_COMPILER clang CACHE STRING "")
set(CMAKE_CXX_COMPILER clang++ CACHE STRING "")
set(KIV_SANITIZE address,undefined CACHE STRING "")
set(KIV_FUZZ ON CACHE BOOL "")
set(BUILD_TESTING OFF CACHE BOOL "")
set(KIV_BENCH OFF CACHE BOOL "")
set(CMAKE_C_FLAGS "-fsanitize=fuzzer-no-link -shared-libsan" CACHE STRING "")
set(CMAKE_CXX_FLAGS "-fsanitize=fuzzer-no-link -shared-libsan" CACHE STRING "")
execute_process(COMMAND clang -print-file-name=libclang_rt.asan-x86_64.so
                OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(runtime_dir ${asan_runtime} DIRECTORY)
set(CMAKE_EXE_LINKER_FLAGS "-shared-libsan -Wl,-rpath,${runtime_dir}" CACHE STRING "")
set(CMAKE_SHARED_LINKER_FLAGS "-shared-libsan -Wl,-rpath,${runtime_dir}" CACHE STRING "")
