# Cross build for 32-bit ARM with hardware floating point (armhf):
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(GW_TRIPLET arm-linux-gnueabihf)
set(GW_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
