#!/bin/sh
# Compiles a file that holds one include, with the given include folders
# only: compile_include.sh <compiler> <header> <folder>...
# Exit 0 when it compiles.
compiler=$1
header=$2
shift 2
flags=""
for dir in "$@"; do flags="$flags -I$dir"; done
printf '#include "%s"\n' "$header" | "$compiler" -std=c++20 -fsyntax-only -x c++ $flags -
