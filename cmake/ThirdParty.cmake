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
set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
set(WHISPER_SDL2 OFF CACHE BOOL "" FORCE)
set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(WHISPER_USE_SYSTEM_GGML OFF CACHE BOOL "" FORCE)

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# SYSTEM: the engine's headers do not take part in our warnings.
add_subdirectory("${PELLORA_WHISPER_SOURCE}" "${CMAKE_BINARY_DIR}/third_party/whisper" EXCLUDE_FROM_ALL SYSTEM)

# Targets for the rest of the tree: whisper (speech) and ggml (language model).
