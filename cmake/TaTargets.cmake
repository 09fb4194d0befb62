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

# A GoogleTest executable registered with CTest.
function(ta_add_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
