# The ASIO driver DLL with its own copy of kslib, for one architecture: the x64
# build (windows/asio) and the x86 build (windows/x86) both call this.
#   ta_asio_dll(SOURCE_DIR EXPORTS_DEF)
function(ta_asio_dll src def)
  set(kslib_sources ksclient.cpp cdevinfo.cpp devtrace.cpp settings.cpp)
  list(TRANSFORM kslib_sources PREPEND ${src}/kslib/)
  add_library(kslib STATIC ${kslib_sources})
  target_include_directories(kslib PUBLIC ${src})
  target_compile_definitions(kslib PUBLIC _WIN32_WINNT=0x0A00 UNICODE _UNICODE)
  ta_user_options(kslib)

  set(asio_sources comserver.cpp registry.cpp classtable.cpp asiodriver.cpp streaming.cpp
                   watcher.cpp)
  list(TRANSFORM asio_sources PREPEND ${src}/asio/)
  # The .def names the exports: without it the linker exports every global,
  # the kit libraries' GUIDs included.
  add_library(ta_usbaudio_asio SHARED ${asio_sources} ${def})
  target_include_directories(ta_usbaudio_asio PRIVATE ${src})
  target_compile_definitions(ta_usbaudio_asio PRIVATE _WIN32_WINNT=0x0A00 UNICODE _UNICODE)
  set_target_properties(ta_usbaudio_asio PROPERTIES PREFIX "" OUTPUT_NAME ta_usbaudio_asio)
  # Subsystem GUI as for any in-process server loaded by windowed hosts.
  target_link_options(ta_usbaudio_asio PRIVATE -static -Wl,--subsystem,windows -Wl,--dynamicbase
                      -Wl,--nxcompat)
  target_link_libraries(ta_usbaudio_asio PRIVATE kslib setupapi ksuser winmm ole32 uuid advapi32
                        user32 kernel32)
  ta_user_options(ta_usbaudio_asio)
endfunction()
