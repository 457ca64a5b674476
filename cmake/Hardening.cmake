# SPDX-License-Identifier: Apache-2.0
# karnovelt_harden(TARGET...) gives a target the build flags of a hardened
# Debian binary: strong stack protector, _FORTIFY_SOURCE, PIE, full RELRO with
# immediate binding, stack clash and control-flow protection.
function(karnovelt_harden)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE
      -fstack-protector-strong -fstack-clash-protection -fcf-protection
      $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
    target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endforeach()
endfunction()
