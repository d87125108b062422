# Helpers shared by every piece of an engine plug-in: the small conversions, the plug-in's stream
# logger and the fatal reports. One static library per SDK build (they differ in the log module tag
# and the codec tables). They link headers only: qarnLoggerPuts and the descriptor globals stay
# undefined and come from the process that loads the plug-in, the CUDA driver (and, for the runtime
# report, the CUDA runtime) from the plug-in's own link.
set(QARN_ENGINE_COMMON_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/QarnNvidiaLogger.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/QarnLogGuard.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/QarnNvidiaFatal.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/QarnNvidiaFatalReport.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/QarnNvencFatal.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/QarnNvidiaFatalRuntime.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/QarnNvidiaUtils.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/QarnNvdecFormat.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/QarnCudaErrorString.cpp)

foreach(build 12_1 8_2)
  string(REPLACE "_" "" build_number ${build})
  set(target qarn_engine_common_${build})
  add_library(${target} STATIC ${QARN_ENGINE_COMMON_SOURCES})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_definitions(${target} PUBLIC QARN_NVCSDK_BUILD=${build_number})
  target_include_directories(${target} PUBLIC
    ${CMAKE_CURRENT_SOURCE_DIR}
    ${PROJECT_SOURCE_DIR}/src/utils/include)
  target_link_libraries(${target} PUBLIC velk_engine_headers qarn_nvidia_headers)
endforeach()
# The SDK 8.2 build speaks NVENC interface 8.1.
target_compile_definitions(qarn_engine_common_8_2 PUBLIC NVENCAPI_MAJOR_VERSION=8 NVENCAPI_MINOR_VERSION=1)
