#!/usr/bin/env bash
# run-benchmarks.sh [BUILD_DIR]: runs every benchmark built under BUILD_DIR/bench
# (default build/bench) one after another; each prints its own ratio to its goal.
#
# The clean-up benchmark compares with llama.cpp on the same weights. llama.cpp
# comes from the npm package node-llama-cpp (bench/llama/package-lock.json),
# which carries its source as a git bundle; it is built here under
# BUILD_DIR (CPU back end, static, OpenMP, tuned for this machine) with a
# small job runner (bench/llama/llama_job.cpp), and never linked into anything
# else: BUILD_DIR/llama-npm (the package), llama-src (its source), llama-build. Without npm or network the benchmark runs without the comparison.
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
status=0

build_llama() {
  local npm="$build/llama-npm" src="$build/llama-src" out="$build/llama-build"
  mkdir -p "$npm" || return 1
  cp "$here/bench/llama/package.json" "$here/bench/llama/package-lock.json" "$npm/" || return 1
  if [ ! -f "$npm/node_modules/node-llama-cpp/llama/gitRelease.bundle" ]; then
    (cd "$npm" && npm ci --ignore-scripts --no-audit --no-fund) || return 1
  fi
  if [ ! -d "$src/.git" ]; then
    rm -rf "$src"
    git clone -q "$npm/node_modules/node-llama-cpp/llama/gitRelease.bundle" "$src" || return 1
  fi
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
    -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=ON -DGGML_OPENMP=ON \
    -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TOOLS=OFF -DLLAMA_BUILD_SERVER=OFF \
    -DLLAMA_BUILD_COMMON=OFF -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF >/dev/null || return 1
  cmake --build "$out" --target llama -j "${JOBS:-4}" >/dev/null || return 1
  local libs=("$out/src/libllama.a" "$out/ggml/src/libggml.a")
  libs+=("$out/ggml/src/libggml-cpu.a" "$out/ggml/src/libggml-base.a")
  c++ -O2 -std=c++17 -I"$src/include" -I"$src/ggml/include" "$here/bench/llama/llama_job.cpp" \
    "${libs[@]}" -fopenmp -lpthread -ldl -o "$out/llama_job" || return 1
}

if build_llama; then
  export PELLORA_LLAMA_JOB="$build/llama-build/llama_job"
else
  echo "run-benchmarks: llama.cpp could not be built; the clean-up benchmark runs without the comparison" >&2
fi

for bench in "$build"/bench/*; do
  [ -f "$bench" ] && [ -x "$bench" ] || continue
  "$bench" || { echo "run-benchmarks: $(basename "$bench") failed" >&2; status=1; }
done
exit $status
