#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test with ctest: first a
# plain build, then one under AddressSanitizer and UndefinedBehaviorSanitizer.
#   ./test.sh               both builds
#   ./test.sh --plain       the plain build only
#   ./test.sh --sanitizers  the sanitizer build only
# Extra arguments after "--" go to ctest (for example: -- -R verifysessionsdb).
set -euo pipefail
cd "$(dirname "$0")"

builds=(plain sanitizers)
ctest_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --plain) builds=(plain) ;;
        --sanitizers) builds=(sanitizers) ;;
        --) shift; ctest_args=("$@"); break ;;
        *) echo "Unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done

./scripts/install-deps.sh

status=0
for build in "${builds[@]}"; do
    dir=build
    flags=(-DZENQO_SANITIZERS=OFF)
    if [ "$build" = sanitizers ]; then
        dir=build-sanitizers
        flags=(-DZENQO_SANITIZERS=ON -DZENQO_BUILD_BENCHMARKS=OFF)
    fi
    echo "== $build build ($dir)"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
    cmake --build "$dir"
    if ! (cd "$dir" && ctest --output-on-failure "${ctest_args[@]}"); then
        status=1
    fi
done
exit $status
