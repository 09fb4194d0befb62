# Kernel-mode code: no exceptions, no RTTI and no C++ standard library headers.
# Only the platform's kernel API headers and freestanding C headers are visible.
function(ta_kernel_options target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -nostdinc++>)
endfunction()

# User-mode product code may use the standard library but throws nothing.
function(ta_user_options target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>)
endfunction()

# A GoogleTest executable registered with CTest. SERIAL keeps its tests from
# running beside others (timing-sensitive streaming tests on a small machine).
# Its tests carry the program's name as label, or LABEL's (a suite run and left
# out together with another program's, as the soaks are).
function(ta_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SERIAL" "LABEL" "")
  set(label ${name})
  if(arg_LABEL)
    set(label ${arg_LABEL})
  endif()
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE GTest::gtest ta_test_main)
  set(serial FALSE)
  if(arg_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600 LABELS ${label} RUN_SERIAL ${serial})
endfunction()
