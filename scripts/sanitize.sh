#!/usr/bin/env bash
# Builds the native side with AddressSanitizer and UndefinedBehaviorSanitizer in
# a folder of its own and runs the native suite (CTest: unit, process and
# end-to-end tests). Any sanitizer report fails the test it happens in. Too slow
# for CI on two cores; run it before a release and note the result in the README.
#
#   scripts/sanitize.sh [ctest arguments...]     e.g. -R passrelay
#
# QUORVANE_SANITIZE_BUILD_DIR moves the build (default build-sanitize/).
# Leak reports are suppressed only for system libraries (scripts/sanitize.supp);
# allocation stacks are walked in full so that a suppression never hides a leak
# whose stack merely ends in a system library.
set -uo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUORVANE_SANITIZE_BUILD_DIR:-$top/build-sanitize}"
# The vptr check is left out: the program exports the libstdc++ template
# instances it uses (std::shared_ptr's control block and the like), and the
# unsanitized system libraries it loads (WebKit's JavaScript engine among them)
# bind to those sanitized copies. Objects those libraries made carry no type
# information the vptr check knows, so it reports a false alarm on every call.
flags="-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

# The 32-bit bridge is left out: it needs 32-bit sanitizer runtimes.
# Warnings stay warnings here: g++ 12 reports uninitialised members inside
# <regex> and <functional> only when it instruments them (the plain build,
# which CI runs with warnings as errors, has none), and a folder configured
# with QUORVANE_WERROR=ON (scripts/build.sh does so for a new folder) would
# stop at them.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_WERROR=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DQUORVANE_BUILD_32=OFF >/dev/null || exit 1
ninja -C "$build" || { echo "sanitizer build failed"; exit 1; }

# SIGSEGV and SIGBUS are left to the program's own crash reporter, whose tests
# raise them on purpose; a fault elsewhere still fails its test by the signal.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:handle_segv=0:handle_sigbus=0:fast_unwind_on_malloc=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$top/scripts/sanitize.supp:print_suppressions=0"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 900 "$@"
