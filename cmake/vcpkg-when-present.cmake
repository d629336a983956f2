# The Windows presets' toolchain: vcpkg's, when VCPKG_ROOT names a vcpkg
# (as a Visual Studio Developer Command Prompt does), so that vcpkg.json's
# yyjson comes from vcpkg; without one, the build fetches yyjson itself
# (cmake/PmkYyjson.cmake).
if(DEFINED ENV{VCPKG_ROOT} AND NOT "$ENV{VCPKG_ROOT}" STREQUAL "")
  file(TO_CMAKE_PATH "$ENV{VCPKG_ROOT}" pmk_vcpkg_root)
  include("${pmk_vcpkg_root}/scripts/buildsystems/vcpkg.cmake")
endif()
