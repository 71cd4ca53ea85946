#!/usr/bin/env bash
# Runs the whole test suite: installs the dependencies, checks the formatting,
# then builds and tests the client plainly, with AddressSanitizer+UBSan and
# with ThreadSanitizer, checks the lock annotations with clang's
# -Wthread-safety and runs each fuzz target for a bounded time. Needs root:
# whole-program tests run the client in private mount and network namespaces.
# `--quick` runs only the plain build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

# Formatting as the repository's .clang-format has it (clang-format 14; a
# later version formats some constructs differently).
if ! find src tests bench fuzz \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z |
    xargs -0 clang-format-14 --dry-run --Werror; then
  echo "Format the files above with clang-format-14 -i." >&2
  exit 1
fi

jobs=$(nproc)
quick=0
[[ "${1:-}" == "--quick" ]] && quick=1

build_and_test() {  # name, extra cmake arguments...
  local name=$1; shift
  echo "=== ${name} build ==="
  cmake -S . -B "build-${name}" -G Ninja -DKX_WERROR=ON "$@" > /dev/null
  cmake --build "build-${name}" -j "${jobs}"
  echo "=== ${name} tests ==="
  (cd "build-${name}" && ctest --output-on-failure -j "${jobs}" --timeout 300)
}

build_and_test plain
if ((quick == 0)); then
  # One clang build serves three checks, so that 2 cores finish in time: the
  # tests under AddressSanitizer+UBSan, the lock annotations (-Wthread-safety,
  # as errors, over the client, tests and benchmarks) and the fuzz targets
  # (the client library instrumented for their coverage).
  build_and_test asan -DCMAKE_CXX_COMPILER=clang++ -DKX_SANITIZE=address -DKX_BUILD_FUZZ=ON -DKX_BUILD_BENCH=ON
  echo "=== fuzzing (bounded) ==="
  KX_FUZZ_BUILD_DIR=build-asan fuzz/run.sh
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}" \
    build_and_test tsan -DKX_SANITIZE=thread
fi
echo "All test builds passed."
