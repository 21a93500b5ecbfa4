# Read after CMake's platform files (the toolchain file names it as the rules override), which
# list the import library `.dll.a` first: find_library must pick the static archive, or a
# program would need the DLL beside it after all.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .lib)
