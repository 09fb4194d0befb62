# The kernel driver's sources, one list per library, relative to driver/. The
# Linux libraries (driver/*/CMakeLists.txt) and the Windows image
# (windows/driver) build from these same lists.
set(ta_driver_usbcl_sources
  usb/usbcl.cpp)
set(ta_driver_usbaudio_sources
  usb/classreq.cpp
  usb/entities.cpp
  usb/filter.cpp
  usb/filter_tables.cpp
  usb/isoengine.cpp
  usb/packettable.cpp
  usb/quirks.cpp
  usb/streaming.cpp
  usb/usbaudiocl.cpp)
set(ta_driver_adapter_sources
  adapter/adapter.cpp
  adapter/stream.cpp
  adapter/transfer.cpp
  adapter/streamengine.cpp
  adapter/subdevice.cpp
  adapter/topology.cpp)
set(ta_driver_entry_sources
  adapter/entry.cpp)
set(ta_driver_wave_sources
  wave/miniport.cpp
  wave/stream.cpp
  wave/factory.cpp
  wave/asio_buffer.cpp
  wave/asio_stream.cpp)
