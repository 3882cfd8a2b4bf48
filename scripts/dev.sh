#!/usr/bin/env bash
# Set-up, build and run, from a fresh machine on.
#   scripts/dev.sh example   build the package (modules and libraries), then run examples/quickstart.py
#   scripts/dev.sh test      build everything, then run the whole test suite (CTest)
#   scripts/dev.sh build     build everything
#   scripts/dev.sh sanitize  build with AddressSanitizer and UBSan into build-asan, run the suite
#   scripts/dev.sh times     the slowest build steps of the last build (scripts/build_times.sh)
#   scripts/dev.sh bench-setup  the benchmarks' baseline: PyTorch with OpenBLAS as the machine's BLAS
# Installs the Debian packages it needs (only those missing); safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${ORVANE_BUILD_DIR:-build}
JOBS=${ORVANE_JOBS:-$(nproc)}
PACKAGES=(cmake ninja-build g++ git pkg-config pybind11-dev libfmt-dev nlohmann-json3-dev libgtest-dev
          libflatbuffers-dev flatbuffers-compiler libssl-dev ccache libdnnl-dev ocl-icd-opencl-dev libspdlog-dev
          libpng-dev libjpeg62-turbo-dev libsimdjson-dev)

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

# PyTorch for the machine's python3 and OpenBLAS, which becomes libblas.so.3
# (machine-wide, through the alternatives system) for torch to load.
bench_setup() {
  PACKAGES=(python3-torch libopenblas0-pthread linux-perf)
  install_packages
  update-alternatives --display libblas.so.3-x86_64-linux-gnu | sed -n 2,3p
}

case "${1:-test}" in
  build) build ;;
  example) build orvane_package && "$BUILD_DIR/orvane-python" examples/quickstart.py ;;
  test) build && ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" ;;
  sanitize) sanitize ;;
  times) scripts/build_times.sh "$BUILD_DIR" "${2:-15}" ;;
  bench-setup) bench_setup ;;
  *) echo "usage: $0 [build|example|test|sanitize|times|bench-setup]" >&2; exit 2 ;;
esac
