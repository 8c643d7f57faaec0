# The one build configuration the demo and the test command share (sourced by tools/run-demo.sh
# and tools/run-tests.sh), so the test command's normal stage reuses what the demo built in
# build/.

# Paths relative to the checkout in the compiler cache, so a fresh clone reuses earlier builds.
export CCACHE_BASEDIR="$PWD"
# Debug info then names another checkout's directory; worth it for the cache hits.
export CCACHE_NOHASHDIR=1

# Optimised as released, with line tables only: enough for every backtrace and sanitizer report,
# and a third less compile time than full debug information. The test programs add their own
# lighter flags (QEP_TEST_CXX_FLAGS, -O1 -g1).
ci_flags=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
# build/: warnings are errors, one CTest entry per test program (each program makes its
# fixtures once; per case, every process made them again).
normal_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${ci_flags[@]}" -DQEP_WERROR=ON -DQEP_TEST_PER_CASE=OFF)

# Ninja starts a test program's compiles while the libraries it links are still being built, and
# keeps every core busy across targets. A build directory made by another generator is made again.
# Each test program compiles as one unity batch (QEP_TEST_UNITY_BATCH=0): the shared headers and
# GoogleTest's templates once per program, not once per file.
configure() {
  local dir=$1; shift
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  # CMake keeps the compiler a directory was made with; another one asked for means a new directory.
  if [ -f "$dir/CMakeCache.txt" ]; then
    local made_with
    made_with=$(sed -n 's|^CMAKE_CXX_COMPILER:[A-Z]*=.*/||p' "$dir/CMakeCache.txt")
    [ "$made_with" = "$(basename "${CXX:-c++}")" ] || rm -rf "$dir"
  fi
  cmake -S . -B "$dir" -G Ninja -DQEP_TEST_UNITY_BATCH=0 "$@" >/dev/null
}
