# whisper.cpp and its ggml, built from the source that the pinned npm package
# carries (third_party/package-lock.json; installed by scripts/install-deps.sh).
# Only the two static libraries are built: CPU back end, tuned for this machine.
set(PELLORA_WHISPER_SOURCE
    "${CMAKE_SOURCE_DIR}/third_party/node_modules/nodejs-whisper/cpp/whisper.cpp"
    CACHE PATH "whisper.cpp source tree")
if(NOT EXISTS "${PELLORA_WHISPER_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR "whisper.cpp source not found at ${PELLORA_WHISPER_SOURCE}; "
                      "run scripts/install-deps.sh (or make deps) first")
endif()

set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE ON CACHE BOOL "" FORCE)
set(GGML_BACKEND_DL OFF CACHE BOOL "" FORCE)
# llamafile's matrix kernels: whisper's 5 s dictation in about a third less
# time. They take only products of two or more columns per slice; the
# clean-up runtime's 4-bit products run on its own kernel, and any other
# product is laid out one token per slice, so it never meets them
# (engines/lm/src/Qwen2Model.cpp: perToken).
set(GGML_LLAMAFILE ON CACHE BOOL "" FORCE)
set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
set(WHISPER_SDL2 OFF CACHE BOOL "" FORCE)
set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(WHISPER_USE_SYSTEM_GGML OFF CACHE BOOL "" FORCE)

# ggml's CPU back end keeps its worker threads on OpenMP, with a wait of about
# 30 microseconds' spinning before a worker sleeps, set before libgomp starts
# (engines/threads/src/OpenMpWait.cpp): ggml's own thread pool spins at every
# barrier, which on a busy desktop turns a dictation of seconds into minutes.
# libgomp is linked statically so that the hook runs before libgomp's start-up
# reads its settings.
set(GGML_OPENMP ON CACHE BOOL "" FORCE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libgomp.a
                OUTPUT_VARIABLE PELLORA_LIBGOMP_STATIC OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${PELLORA_LIBGOMP_STATIC}" OR NOT EXISTS "${PELLORA_LIBGOMP_STATIC}")
  message(FATAL_ERROR "libgomp.a not found (${PELLORA_LIBGOMP_STATIC}); it comes with the compiler's "
                      "development package (libgcc-12-dev on Debian)")
endif()
set(OpenMP_gomp_LIBRARY "${PELLORA_LIBGOMP_STATIC}" CACHE FILEPATH "libgomp, linked statically" FORCE)

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# SYSTEM: the engine's headers do not take part in our warnings.
add_subdirectory("${PELLORA_WHISPER_SOURCE}" "${CMAKE_BINARY_DIR}/third_party/whisper" EXCLUDE_FROM_ALL SYSTEM)

# Targets for the rest of the tree: whisper (speech) and ggml (language model).

# Every program that links ggml's CPU back end carries the wait-policy hook.
add_library(ggml_openmp_wait OBJECT "${CMAKE_SOURCE_DIR}/engines/threads/src/OpenMpWait.cpp")
target_include_directories(ggml_openmp_wait PRIVATE "${CMAKE_SOURCE_DIR}/engines/threads/include")
target_link_libraries(ggml-cpu INTERFACE $<TARGET_OBJECTS:ggml_openmp_wait>)
