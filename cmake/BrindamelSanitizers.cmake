if(BRINDAMEL_FUZZ)
  # Coverage instrumentation everywhere; only the fuzz programs link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(BRINDAMEL_SANITIZE)
  # The null and alignment checks each leave a relocated descriptor per pointer use: at -O0 they
  # tripled the size of every object and program, and the test build no longer fit on a build
  # machine's disk. A null access still stops under AddressSanitizer's signal handler with a
  # stack. Debug sections are compressed for the same reason; the sanitizers' symbolizer reads them.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=null,alignment -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -gz)
  add_link_options(-fsanitize=address,undefined -gz)
endif()

# Environment for programs that load our instrumented libraries into an uninstrumented host
# (python3 through ctypes): the sanitizer runtimes must come first.
set(BRINDAMEL_PRELOAD_ENV "")
if(BRINDAMEL_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE _asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
                  OUTPUT_VARIABLE _ubsan OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(BRINDAMEL_PRELOAD_ENV "LD_PRELOAD=${_asan}:${_ubsan};ASAN_OPTIONS=detect_leaks=0")
endif()
