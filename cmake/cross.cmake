# Shared part of the ARM toolchain files: Debian's cross compiler for GW_TRIPLET, the libraries
# of Debian's multiarch packages for that architecture (dpkg --add-architecture), and qemu-user,
# so ctest and the system tests run the binaries emulated.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${GW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${GW_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${GW_TRIPLET})
# The library root is / where the multiarch packages put the target's C library and its loader;
# the cross compiler's copy under /usr/<triplet> may be another point release, and its loader
# with the multiarch libc.so breaks threads and fork.
set(CMAKE_CROSSCOMPILING_EMULATOR ${GW_QEMU} -L /)

# Debian ships the http-parser link library for one architecture at a time (its -dev packages
# conflict), so a cross build links the runtime library of the target's multiarch package.
file(GLOB _gw_http_parser /usr/lib/${GW_TRIPLET}/libhttp_parser.so.*)
if(_gw_http_parser)
  list(GET _gw_http_parser 0 _gw_http_parser)
  set(HTTP_PARSER_LIB ${_gw_http_parser} CACHE FILEPATH "http-parser library of the target")
endif()
