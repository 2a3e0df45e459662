#!/usr/bin/env bash
# Run the whole test suite against the module installed in .venv.
#
#   ./test.sh [pytest args]             the ordinary build and run
#   ./test.sh --sanitize [pytest args]  a checked build (AddressSanitizer and
#       UndefinedBehaviorSanitizer) in .venv-sanitize, built under
#       build-sanitize/, and the suite run there with the sanitizer runtimes
#       preloaded; any sanitizer report, from pytest itself or from a child
#       process, fails the run.
#   ./test.sh --tsan [pytest args]      a ThreadSanitizer build in .venv-tsan,
#       built under build-tsan/, and the thread tests (without pytest args:
#       tests/test_threads_and_forks.py, tests/test_worker_threads*.py and
#       tests/test_exit*.py) run there with gcc's libtsan preloaded; a report
#       with a frame in the module, from pytest or from a child process, fails
#       the run; the others are counted in one line (tools/tsan/reports.py).
set -euo pipefail
cd "$(dirname "$0")"

case "${1:-}" in
    --sanitize) MODE=sanitize ;;
    --tsan) MODE=tsan ;;
    *)
        [ -x .venv/bin/python ] || ./setup.sh
        exec .venv/bin/python -m pytest -q "$@"
        ;;
esac
shift

. tools/find_python310.sh

VENV=.venv-$MODE
if [ ! -x "$VENV/bin/python" ]; then
    PY=$(find_python310) || {
        echo "test.sh: CPython 3.10 not found (install it with pyenv, or put python3.10 on PATH)" >&2
        exit 1
    }
    "$PY" -m venv "$VENV"
fi
"$VENV/bin/python" -m pip install --quiet --upgrade pip
"$VENV/bin/python" -m pip install --quiet -r requirements-dev.txt

# The sanitizer runtimes come from the compiler that builds the module (gcc).
CXX_FOR_SANITIZE=${CXX:-g++}
runtime() {
    local lib
    lib=$("$CXX_FOR_SANITIZE" -print-file-name="$1")
    if [ ! -e "$lib" ] || [ "$lib" = "$1" ]; then
        echo "test.sh: $1 not found next to $CXX_FOR_SANITIZE (install gcc's sanitizer runtimes)" >&2
        exit 1
    fi
    echo "$lib"
}
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}"

if [ "$MODE" = tsan ]; then
    LIBTSAN=$(runtime libtsan.so)
    # RelWithDebInfo, and the module left unstripped so that the reports'
    # stacks name our functions and lines.
    CXX="$CXX_FOR_SANITIZE" "$VENV/bin/python" -m pip install --quiet --no-build-isolation --no-deps --force-reinstall \
        --config-settings=cmake.define.QEL_TSAN=ON \
        --config-settings=cmake.build-type=RelWithDebInfo \
        --config-settings=install.strip=false \
        --config-settings=build-dir="build-tsan/{wheel_tag}" \
        .

    # The operator new of --sanitize (tools/sanitize/operator_new.cpp), ahead
    # of the runtime: with allocator_may_return_null=1 a request too large for
    # the allocator throws std::bad_alloc, as in a normal build, where the
    # runtime's own operator new would end the process.
    TSAN_NEW_SHIM=build-tsan/libqel_operator_new.so
    if [ ! -e "$TSAN_NEW_SHIM" ] || [ tools/sanitize/operator_new.cpp -nt "$TSAN_NEW_SHIM" ]; then
        "$CXX_FOR_SANITIZE" -std=c++17 -O2 -shared -fPIC tools/sanitize/operator_new.cpp -o "$TSAN_NEW_SHIM"
    fi

    if [ $# -eq 0 ]; then
        # The thread tests, new files among them picked up by name.
        set -- tests/test_threads_and_forks.py
        for f in tests/test_worker_threads*.py tests/test_exit*.py; do
            [ -e "$f" ] && set -- "$@" "$f"
        done
    fi

    # Reports go to files under LOGDIR, one per process, and are sorted once
    # the run is over: those with a frame in the module fail the run.
    LOGDIR=$(mktemp -d "${TMPDIR:-/tmp}/qel-tsan.XXXXXX")
    trap 'rm -rf "$LOGDIR"' EXIT
    # exitcode=0: a process that reported still ends with its own status, so
    # that reports outside the module (the interpreter and NumPy are not
    # built with ThreadSanitizer) fail no test; the reports decide the run.
    # die_after_fork=0: tests fork in signal handlers of processes with
    # threads and the child goes on running Python; one that starts a thread
    # would otherwise be ended by the runtime.
    # second_deadlock_stack=1: both stacks of a lock-order inversion.
    # history_size=4: a longer record per thread, so that the earlier access
    # of a race still has its stack when a call ran long in between.
    # allocator_may_return_null=1: a failed malloc returns NULL (MemoryError).
    TSAN_OPTIONS="exitcode=0:die_after_fork=0:second_deadlock_stack=1:history_size=4:allocator_may_return_null=1"
    TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$LOGDIR/tsan"
    # Objects of the interpreter come from malloc: their release is a write
    # the runtime sees, so a use of one on a thread racing with its release
    # is reported too, and a reused block starts afresh.
    # QEL_SANITIZE_RUN: tests scale bounds on stretches of native code and
    # skip those that cap the address space (as in --sanitize).
    RUN=(env LD_PRELOAD="$PWD/$TSAN_NEW_SHIM $LIBTSAN${LD_PRELOAD:+ $LD_PRELOAD}" TSAN_OPTIONS="$TSAN_OPTIONS"
         PYTHONMALLOC=malloc QEL_SANITIZE_RUN=1)
    # The runtime needs its shadow memory where the kernel may have put a
    # library when address randomisation has many bits (vm.mmap_rnd_bits);
    # it then stops with "unexpected memory mapping". setarch -R turns
    # randomisation off for the run's processes only.
    if setarch "$(uname -m)" -R true 2>/dev/null; then
        RUN=(setarch "$(uname -m)" -R "${RUN[@]}")
    fi

    status=0
    "${RUN[@]}" "$VENV/bin/python" -m pytest -q "$@" || status=$?
    "$VENV/bin/python" tools/tsan/reports.py . "$LOGDIR" || { [ "$status" -ne 0 ] || status=1; }
    exit "$status"
fi

LIBASAN=$(runtime libasan.so)
LIBUBSAN=$(runtime libubsan.so)

# Debug information stays in the module: no stripping, as a Release build of
# an extension module would do.
CXX="$CXX_FOR_SANITIZE" "$VENV/bin/python" -m pip install --quiet --no-build-isolation --no-deps --force-reinstall \
    --config-settings=cmake.define.QEL_SANITIZE=ON \
    --config-settings=cmake.build-type=RelWithDebInfo \
    --config-settings=build-dir="build-sanitize/{wheel_tag}" \
    .

# operator new that throws std::bad_alloc when malloc refuses a request, as
# in a normal build (see tools/sanitize/operator_new.cpp); it goes ahead of
# the sanitizer runtime in LD_PRELOAD.
NEW_SHIM=build-sanitize/libqel_operator_new.so
if [ ! -e "$NEW_SHIM" ] || [ tools/sanitize/operator_new.cpp -nt "$NEW_SHIM" ]; then
    "$CXX_FOR_SANITIZE" -std=c++17 -O2 -shared -fPIC tools/sanitize/operator_new.cpp -o "$NEW_SHIM"
fi

# Reports go to files under LOGDIR (one per reporting process), so that a
# report from a child interpreter fails the run even when the test that
# started the child would have passed.
LOGDIR=$(mktemp -d "${TMPDIR:-/tmp}/qel-sanitize.XXXXXX")
trap 'rm -rf "$LOGDIR"' EXIT
export LD_PRELOAD="$PWD/$NEW_SHIM $LIBASAN $LIBUBSAN${LD_PRELOAD:+ $LD_PRELOAD}"
# detect_leaks=0: the interpreter keeps much memory until exit on purpose.
# allocator_may_return_null=1: a failed malloc returns NULL (MemoryError in
# NumPy, the interpreter and, through the preloaded operator new, our code)
# instead of ending the process. verify_asan_link_order=0: that operator new
# comes ahead of the runtime on purpose.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1:verify_asan_link_order=0:log_path=$LOGDIR/asan"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$LOGDIR/ubsan"
# Objects of the interpreter come from malloc, so their misuse is seen too.
export PYTHONMALLOC=malloc
export QEL_SANITIZE_RUN=1

status=0
"$VENV/bin/python" -m pytest -q "$@" || status=$?

reports=$(find "$LOGDIR" -type f -size +0 | sort)
if [ -n "$reports" ]; then
    echo "test.sh --sanitize: sanitizer reports:" >&2
    for f in $reports; do
        echo "==== $(basename "$f")" >&2
        cat "$f" >&2
    done
    [ "$status" -ne 0 ] || status=1
fi
exit "$status"
