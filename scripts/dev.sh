#!/usr/bin/env bash
# Set-up, build and run, from a fresh machine on.
#   scripts/dev.sh example   build the package (modules and libraries), then run examples/pipeline.py
#   scripts/dev.sh test      build everything, then run the whole test suite (CTest)
#   scripts/dev.sh build     build everything
#   scripts/dev.sh sanitize  build with AddressSanitizer and UBSan into build-asan, run the suite
#   scripts/dev.sh clang     build with clang into build-clang, run the suite
#   scripts/dev.sh fuzz [s]  build the fuzz targets with clang and libFuzzer into build-fuzz, run each
#                            for s seconds (default 60) on a copy of its seed corpus
#   scripts/dev.sh times     the slowest build steps of the last build (scripts/build_times.sh)
#   scripts/dev.sh bench-setup  the benchmarks' baseline: PyTorch with OpenBLAS as the machine's BLAS
# Installs the Debian packages it needs (only those missing); safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${ORVANE_BUILD_DIR:-build}
JOBS=${ORVANE_JOBS:-$(nproc)}
PACKAGES=(cmake ninja-build g++ git pkg-config pybind11-dev libfmt-dev nlohmann-json3-dev libgtest-dev
          libflatbuffers-dev flatbuffers-compiler libssl-dev ccache libdnnl-dev ocl-icd-opencl-dev libspdlog-dev
          libpng-dev libjpeg62-turbo-dev libsimdjson-dev libsodium-dev bindfs)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
}

# build [target]: configures once, then builds the target (default: everything).
build() {
  install_packages
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
  fi
  cmake --build "$BUILD_DIR" -j "$JOBS" ${1:+--target "$1"}
}

sanitize() {
  install_packages
  local dir=build-asan flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$flags" \
      -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
      -DCMAKE_MODULE_LINKER_FLAGS="$flags"
  fi
  cmake --build "$dir" -j "$JOBS"
  # The interpreter is not built with the sanitizers: load their runtimes first.
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
}

# clang: the same build and suite with clang 14 (not part of the CI run).
clang_build() {
  install_packages
  local dir=build-clang
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-14
  fi
  cmake --build "$dir" -j "$JOBS"
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
}

# fuzz [seconds]: every target in tests/fuzz under libFuzzer, ASan and UBSan,
# started from its seed corpus (findings land in build-fuzz/findings).
fuzz() {
  install_packages
  local dir=build-fuzz seconds=${1:-60}
  local flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
      -DCMAKE_CXX_FLAGS="$flags -fsanitize=fuzzer-no-link" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
      -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="$flags" -DORVANE_LIBFUZZER=ON
  fi
  cmake --build "$dir" -j "$JOBS" --target orvane_fuzz_targets
  mkdir -p "$dir/findings"
  local failed=0 target name seed max_len
  for target in "$dir"/tests/fuzz/fuzz_*; do
    name=$(basename "$target")
    rm -rf "$dir/corpus/$name" && mkdir -p "$dir/corpus/$name"
    cp tests/fuzz/corpus/"${name#fuzz_}"/* "$dir/corpus/$name/"
    # Inputs up to 64 KiB, or the largest seed: every seed is tried whole and may grow.
    max_len=65536
    for seed in tests/fuzz/corpus/"${name#fuzz_}"/*; do
      if [ "$(stat -c %s "$seed")" -gt "$max_len" ]; then max_len=$(stat -c %s "$seed"); fi
    done
    echo "== $name: $seconds s, inputs up to $max_len bytes"
    rm -rf "$dir/scratch" && mkdir -p "$dir/scratch"
    TMPDIR="$PWD/$dir/scratch" ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$target" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 \
      -artifact_prefix="$dir/findings/$name-" -print_final_stats=1 "$dir/corpus/$name" || failed=1
  done
  return $failed
}

# PyTorch for the machine's python3 and OpenBLAS, which becomes libblas.so.3
# (machine-wide, through the alternatives system) for torch to load.
bench_setup() {
  PACKAGES=(python3-torch libopenblas0-pthread linux-perf)
  install_packages
  update-alternatives --display libblas.so.3-x86_64-linux-gnu | sed -n 2,3p
}

case "${1:-test}" in
  build) build ;;
  example) build orvane_package && "$BUILD_DIR/orvane-python" examples/pipeline.py ;;
  test) build && ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" ;;
  sanitize) sanitize ;;
  clang) clang_build ;;
  fuzz) fuzz "${2:-60}" ;;
  times) scripts/build_times.sh "$BUILD_DIR" "${2:-15}" ;;
  bench-setup) bench_setup ;;
  *) echo "usage: $0 [build|example|test|sanitize|clang|fuzz [seconds]|times|bench-setup]" >&2; exit 2 ;;
esac
