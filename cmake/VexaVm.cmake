# vexa_vm_program(<target>...)
# Puts executable targets into the kernel-test virtual machine image at
# /vexa-tests/bin (also on the PATH of the test cases there). They are
# installed as the "vmtests" component, which a normal install leaves out;
# scripts/vm builds the image with
#   cmake --install <build> --component vmtests --prefix <image>/vexa-tests
function(vexa_vm_program)
  foreach(target ${ARGN})
    if(NOT TARGET ${target})
      message(FATAL_ERROR "vexa_vm_program: no target ${target}")
    endif()
    install(TARGETS ${target} RUNTIME DESTINATION bin COMPONENT vmtests EXCLUDE_FROM_ALL)
  endforeach()
endfunction()
