# Build-time choices of the host build.

# Which network-device structure the platform declares: layout 1 or layout 2
# (the two kernels the layer is built for differ in where the device keeps
# its reference count).
set(TACHYX_NETDEV_LAYOUT "1" CACHE STRING "Network-device structure layout (1 or 2)")
set_property(CACHE TACHYX_NETDEV_LAYOUT PROPERTY STRINGS 1 2)
if(NOT TACHYX_NETDEV_LAYOUT MATCHES "^[12]$")
    message(FATAL_ERROR "TACHYX_NETDEV_LAYOUT must be 1 or 2, not '${TACHYX_NETDEV_LAYOUT}'")
endif()

# Sanitizer build: "" (none), "asan" (AddressSanitizer and
# UndefinedBehaviorSanitizer) or "tsan" (ThreadSanitizer).
set(TACHYX_SANITIZE "" CACHE STRING "Sanitizers: empty, asan or tsan")
set_property(CACHE TACHYX_SANITIZE PROPERTY STRINGS "" asan tsan)
if(NOT TACHYX_SANITIZE MATCHES "^(|asan|tsan)$")
    message(FATAL_ERROR "TACHYX_SANITIZE must be empty, asan or tsan, not '${TACHYX_SANITIZE}'")
endif()
