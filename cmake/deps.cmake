# zlib and LZO, compiled freestanding from the Debian sources that
# tools/deps.sh fetched into .deps/.  zlib is built with Z_SOLO (no memory
# allocation or file I/O of its own: callers supply the work areas); LZO is
# its LZO1X-1 subset.
set(ZLIB_SRC ${VEXOR_DEPS_DIR}/zlib)
set(LZO_SRC ${VEXOR_DEPS_DIR}/lzo2)
if(NOT EXISTS ${ZLIB_SRC}/inflate.c OR NOT EXISTS ${LZO_SRC}/minilzo/minilzo.c)
  message(FATAL_ERROR "zlib or LZO sources missing in ${VEXOR_DEPS_DIR}: run 'make deps'")
endif()

set(VEXOR_DEP_C_FLAGS ${VEXOR_COMMON_FLAGS} -std=gnu11 -w -Wno-error)

add_library(vexor_zlib STATIC
  ${ZLIB_SRC}/adler32.c ${ZLIB_SRC}/crc32.c ${ZLIB_SRC}/deflate.c
  ${ZLIB_SRC}/inffast.c ${ZLIB_SRC}/inflate.c ${ZLIB_SRC}/inftrees.c
  ${ZLIB_SRC}/trees.c ${ZLIB_SRC}/zutil.c)
target_compile_options(vexor_zlib PRIVATE ${VEXOR_DEP_C_FLAGS})
target_compile_definitions(vexor_zlib PUBLIC Z_SOLO)
target_include_directories(vexor_zlib PUBLIC ${ZLIB_SRC})

add_library(vexor_lzo STATIC ${LZO_SRC}/minilzo/minilzo.c)
target_compile_options(vexor_lzo PRIVATE ${VEXOR_DEP_C_FLAGS})
target_compile_definitions(vexor_lzo PUBLIC LZO_CFG_FREESTANDING=1)
target_include_directories(vexor_lzo PUBLIC ${LZO_SRC}/minilzo ${LZO_SRC}/include/lzo)
