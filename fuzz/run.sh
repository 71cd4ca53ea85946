#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan, then
# runs each one for a bounded time on its seed corpus (fuzz/corpus/<name>,
# <name> being the target without "Fuzz", lower case). Exits non-zero when a
# target finds a crash, a leak or undefined behaviour; the input that did it
# is left in the build folder's artifacts/.
#   KX_FUZZ_SECONDS    run time per target (default 20)
#   KX_FUZZ_BUILD_DIR  build folder (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${KX_FUZZ_SECONDS:-20}
build=${KX_FUZZ_BUILD_DIR:-build-fuzz}

# libFuzzer's runtime ships in clang's runtime package, which clang only
# recommends.
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
    clang++ -fsanitize=fuzzer -x c++ - -o /dev/null 2> /dev/null; then
  major=$(clang++ -dumpversion | cut -d. -f1)
  echo "Installing libclang-rt-${major}-dev"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "libclang-rt-${major}-dev"
fi

# A folder configured before (the test script's sanitizer build, which also
# builds the tests) keeps what else it builds; a new one builds only this.
options=(-DCMAKE_CXX_COMPILER=clang++ -DKX_SANITIZE=address -DKX_BUILD_FUZZ=ON -DKX_WERROR=ON)
[[ -f "${build}/CMakeCache.txt" ]] || options+=(-DKX_BUILD_TESTS=OFF)
cmake -S . -B "${build}" -G Ninja "${options[@]}" > /dev/null
cmake --build "${build}" --target kxfuzz -j "$(nproc)"

mkdir -p "${build}/artifacts"
status=0
for source in fuzz/*Fuzz.cpp; do
  name=$(basename "${source}" .cpp)
  seeds="fuzz/corpus/$(echo "${name%Fuzz}" | tr '[:upper:]' '[:lower:]')"
  # New inputs go to the build folder; the seeds in the tree stay as they are.
  found="${build}/corpus/${name}"
  mkdir -p "${found}"
  echo "=== ${name}: ${seconds} s ==="
  if ! "${build}/fuzz/${name}" -max_total_time="${seconds}" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="${build}/artifacts/${name}-" "${found}" "${seeds}"; then
    echo "${name} FAILED"
    status=1
  fi
done
exit "${status}"
