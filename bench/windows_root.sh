# Sourced by the Windows benchmarks. windows_root DIR WINDOWS_BUILD_DIR DEPS_PREFIX makes an install
# root for the packaged launcher: the executable, Tcl/Tk and the test interpreter of the prefix,
# with its standard library in Lib\ (linked).
windows_root() {
  local dir=$1 build=$2 deps=$3
  mkdir -p "$dir/tcl"
  cp "$build/bin/brellium_launcher.exe" "$deps"/bin/tcl86*.dll "$deps"/bin/tk86*.dll "$deps/bin/zlib1.dll" "$dir/"
  ln -s "$deps/lib/tcl8.6" "$dir/tcl/tcl8.6"
  ln -s "$deps/lib/tk8.6" "$dir/tcl/tk8.6"
  cp "$deps"/python-test/python3[0-9]*.dll "$dir/"
  ln -s "$deps/python-test/Lib" "$dir/Lib"
}
