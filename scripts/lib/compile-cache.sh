# Sourced by scripts/test and scripts/demo: a compile cache across runs and clones (ccache's own
# folder, ~/.cache/ccache, unless CCACHE_DIR says otherwise), so a run after a small change
# recompiles what changed only. Paths inside the clone ($root) are hashed relative to it, so a new
# clone of the same code hits too. TESSARAN_CCACHE=0 turns it off. CMake reads the launcher when it
# configures a build folder for the first time.
ccache_usable() {
  command -v ccache >/dev/null || return 1
  local dir
  dir="$(ccache -k cache_dir 2>/dev/null)" && [ -n "$dir" ] && mkdir -p "$dir" 2>/dev/null && [ -w "$dir" ]
}
if [ "${TESSARAN_CCACHE:-1}" != 0 ] && ccache_usable; then
  # ccache keys on the locale variables (they change the compiler's messages): compiles run without
  # them, so a run hits what another made whatever either's locale.
  launcher='env;-u;LANG;-u;LC_ALL;-u;LC_CTYPE;-u;LC_MESSAGES;ccache'
  export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-$launcher}"
  export CMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-$launcher}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-12G}"
fi
