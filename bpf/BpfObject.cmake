# Builds BPF objects and their skeleton headers.
#
# vexa_bpf_object(<name> SOURCE <file.bpf.c> [DEPENDS <headers>...])
#   Compiles <file.bpf.c> with clang for the BPF target against a vmlinux.h
#   generated from the build machine's kernel BTF, strips DWARF (BTF stays),
#   and runs `bpftool gen skeleton ... name <name>` into
#   ${VEXA_BPF_SKEL_DIR}/<name>.skel.h. The skeleton embeds the object bytes,
#   so the programs travel inside whatever links the skeleton.
#   Defines the custom target <name>_skel.

find_program(VEXA_CLANG NAMES clang clang-14 REQUIRED)
find_program(VEXA_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin REQUIRED)
find_program(VEXA_LLVM_STRIP NAMES llvm-strip llvm-strip-14 REQUIRED)

set(VEXA_VMLINUX_BTF "/sys/kernel/btf/vmlinux" CACHE FILEPATH
    "kernel BTF from which vmlinux.h is generated")

set(VEXA_BPF_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/gen)
set(VEXA_BPF_SKEL_DIR ${CMAKE_CURRENT_BINARY_DIR}/skel)
file(MAKE_DIRECTORY ${VEXA_BPF_GEN_DIR} ${VEXA_BPF_SKEL_DIR})

set(VEXA_VMLINUX_H ${VEXA_BPF_GEN_DIR}/vmlinux.h)
add_custom_command(
  OUTPUT ${VEXA_VMLINUX_H}
  COMMAND ${VEXA_BPFTOOL} btf dump file ${VEXA_VMLINUX_BTF} format c > ${VEXA_VMLINUX_H}.tmp
  COMMAND ${CMAKE_COMMAND} -E rename ${VEXA_VMLINUX_H}.tmp ${VEXA_VMLINUX_H}
  COMMENT "Generating vmlinux.h from ${VEXA_VMLINUX_BTF}"
  VERBATIM)
add_custom_target(vexa_vmlinux_h DEPENDS ${VEXA_VMLINUX_H})

# libbpf's BPF-side headers (bpf_helpers.h, bpf_core_read.h, ...)
set(VEXA_BPF_CFLAGS
    -g -O2 -target bpf -D__TARGET_ARCH_x86
    -Wall -Wno-unused-function
    -I${VEXA_BPF_GEN_DIR} -I${CMAKE_CURRENT_SOURCE_DIR})
if(VEXA_WERROR)
  list(APPEND VEXA_BPF_CFLAGS -Werror)
endif()
foreach(dir ${LIBBPF_INCLUDE_DIRS})
  list(APPEND VEXA_BPF_CFLAGS -idirafter ${dir})
endforeach()
list(APPEND VEXA_BPF_CFLAGS -idirafter /usr/include)

function(vexa_bpf_object name)
  cmake_parse_arguments(ARG "" "SOURCE" "DEPENDS" ${ARGN})
  get_filename_component(src ${ARG_SOURCE} ABSOLUTE)
  set(obj ${VEXA_BPF_GEN_DIR}/${name}.bpf.o)
  set(skel ${VEXA_BPF_SKEL_DIR}/${name}.skel.h)
  add_custom_command(
    OUTPUT ${obj}
    COMMAND ${VEXA_CLANG} ${VEXA_BPF_CFLAGS} -MD -MF ${obj}.d -MT ${obj} -c ${src} -o ${obj}.full
    COMMAND ${VEXA_LLVM_STRIP} -g ${obj}.full -o ${obj}
    DEPENDS ${src} ${VEXA_VMLINUX_H} ${ARG_DEPENDS}
    DEPFILE ${obj}.d
    COMMENT "Compiling BPF object ${name}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${skel}
    COMMAND ${VEXA_BPFTOOL} gen skeleton ${obj} name ${name} > ${skel}.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${skel}.tmp ${skel}
    DEPENDS ${obj}
    COMMENT "Generating skeleton ${name}.skel.h"
    VERBATIM)
  add_custom_target(${name}_skel DEPENDS ${skel} ${obj})
  set_property(GLOBAL APPEND PROPERTY VEXA_BPF_OBJECTS ${obj})
endfunction()
