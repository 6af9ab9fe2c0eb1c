# Every library of the stack, gathered into one interface target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(EXIF REQUIRED IMPORTED_TARGET libexif)
pkg_check_modules(TIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(RAW REQUIRED IMPORTED_TARGET libraw_r)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libswresample libavutil)
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET tesseract lept)
pkg_check_modules(DLIB REQUIRED IMPORTED_TARGET dlib-1)
pkg_check_modules(SENTENCEPIECE REQUIRED IMPORTED_TARGET sentencepiece)
pkg_check_modules(NLOHMANN REQUIRED IMPORTED_TARGET nlohmann_json)
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)

if(NOT EXISTS ${QUORVIN_ORT_ROOT}/include/onnxruntime_cxx_api.h)
  message(FATAL_ERROR "ONNX Runtime not found in ${QUORVIN_ORT_ROOT}; run scripts/install.sh")
endif()
add_library(quorvin_onnxruntime SHARED IMPORTED)
set_target_properties(quorvin_onnxruntime PROPERTIES
  IMPORTED_LOCATION ${QUORVIN_ORT_ROOT}/lib/libonnxruntime.so.1
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${QUORVIN_ORT_ROOT}/include)

add_library(quorvin_deps INTERFACE)
add_library(quorvin::deps ALIAS quorvin_deps)
target_include_directories(quorvin_deps SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(quorvin_deps INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(quorvin_deps INTERFACE
  PkgConfig::SQLITE3 PkgConfig::CRYPTO PkgConfig::ICU PkgConfig::OPENBLAS
  PkgConfig::VIPS PkgConfig::EXIF PkgConfig::TIFF PkgConfig::RAW PkgConfig::FFMPEG
  PkgConfig::TESSERACT PkgConfig::DLIB PkgConfig::SENTENCEPIECE PkgConfig::NLOHMANN PkgConfig::SECCOMP
  quorvin_onnxruntime Threads::Threads)
# The ONNX Runtime library is found through the rpath, not the system paths.
set(CMAKE_BUILD_RPATH ${QUORVIN_ORT_ROOT}/lib)
set(CMAKE_INSTALL_RPATH ${QUORVIN_ORT_ROOT}/lib)
