#!/usr/bin/env bash
# Installs the dependencies, builds the client and starts it in the
# foreground; arguments go to the client (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_BUILD_TESTS=OFF > /dev/null
cmake --build build --target kxclient
# Without vhci_hcd the client cannot start (it says so and exits 1); say
# first, with where to get the module, before starting it.
case "${1:-}" in
  -h | --help | -t) ;;
  *) scripts/vhci-check.sh ;;
esac
exec build/kxclient "$@"
