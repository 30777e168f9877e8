# Builds through ccache when it is installed (the test install step installs
# it): a build directory made anew, as in every CI run from a fresh clone,
# then compiles only what changed since any earlier build on this machine.
# Paths are taken relative to the checkout, so that two clones share hits.
# Sourced, not run; APPCHECK_NO_CCACHE=1 turns it off.
#   use_compiler_cache ROOT
use_compiler_cache() {
  [ "${APPCHECK_NO_CCACHE:-0}" = 1 ] && return 0
  command -v ccache >/dev/null || return 0
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$1}
  export CCACHE_NOHASHDIR=1
}
