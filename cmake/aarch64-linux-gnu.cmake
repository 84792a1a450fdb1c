# Cross build for 64-bit Arm Linux with Debian's cross toolchain
# (g++-aarch64-linux-gnu, which compiles and links against the arm64 C library
# and libstdc++ under /usr/aarch64-linux-gnu). Programs built here run on this
# machine through qemu-aarch64 user emulation, which CTest and the test
# discovery use, with Debian's arm64 run-time libraries (libc6:arm64,
# libstdc++6:arm64 under /lib/aarch64-linux-gnu): the dynamic loader and the
# C library then come from one package, as on an arm64 host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(OPSAGENT_CROSS_ROOT /usr/aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and headers only from the arm64 root; programs (qemu, tools the
# build runs) from this machine.
set(CMAKE_FIND_ROOT_PATH ${OPSAGENT_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

# OpenSSL, linked into the agent, comes from Debian's multiarch
# libssl-dev:arm64, outside that root: the static libraries under
# /usr/lib/aarch64-linux-gnu, the headers in /usr/include with their arm64
# configuration in /usr/include/aarch64-linux-gnu (both of which the cross
# compiler searches by itself).
if(EXISTS /usr/lib/aarch64-linux-gnu/libssl.a)
  set(OPENSSL_INCLUDE_DIR /usr/include CACHE PATH "OpenSSL headers")
  set(OPENSSL_SSL_LIBRARY /usr/lib/aarch64-linux-gnu/libssl.a CACHE FILEPATH "arm64 libssl")
  set(OPENSSL_CRYPTO_LIBRARY /usr/lib/aarch64-linux-gnu/libcrypto.a CACHE FILEPATH "arm64 libcrypto")
endif()
