# The hardware encoder of each build: the NVENC session wrapper (nvenc/: one set of sources, compiled per
# build against that build's interface version; QarnNvencBuild.h states the differences) and the build's
# own option tables and entry points (in its SDK folder). Static and position independent, for the plug-in. They link headers only: the plug-in
# brings the CUDA driver and a kernel library; the SDK 12.1 plug-in links the NVENC library (in the soft
# build the soft libnvidia-encode.so.1), the SDK 8.2 one opens it at run time.
set(QARN_NVENC_DIR ${CMAKE_CURRENT_LIST_DIR}/nvenc)
set(QARN_NVENC_12_1_DIR ${CMAKE_CURRENT_LIST_DIR}/Video_Codec_SDK_12.1/Qarn)
set(QARN_NVENC_8_2_DIR ${CMAKE_CURRENT_LIST_DIR}/Video_Codec_SDK_8.2/Qarn)
set(QARN_NVENC_SESSION_SOURCES
  ${QARN_NVENC_DIR}/QarnNvencStatus.cpp
  ${QARN_NVENC_DIR}/QarnNvencGuids.cpp
  ${QARN_NVENC_DIR}/VelkNvEncoder.cpp
  ${QARN_NVENC_DIR}/VelkNvEncoderGeometry.cpp
  ${QARN_NVENC_DIR}/VelkNvEncoderCuda.cpp)

add_library(qarn_nvenc_12_1 STATIC
  ${QARN_NVENC_SESSION_SOURCES}
  ${QARN_NVENC_12_1_DIR}/QarnNvencEntryPoints.cpp
  ${QARN_NVENC_12_1_DIR}/QarnNvidiaEncoderParams.cpp
  ${QARN_NVENC_12_1_DIR}/QarnNvencColorDescription.cpp
  ${QARN_NVENC_12_1_DIR}/QarnNvidiaEncoderSetup.cpp)
# The SDK 12.1 option tables name the layout converters of its kernels.
target_include_directories(qarn_nvenc_12_1 PUBLIC ${QARN_NVENC_DIR} ${QARN_NVENC_12_1_DIR} ${QARN_KERNELS_DIR}
  ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qarn_nvenc_12_1 PUBLIC velk_engine_headers qarn_nvidia_headers qarn_engine_common_12_1)

add_library(qarn_nvenc_8_2 STATIC
  ${QARN_NVENC_SESSION_SOURCES}
  ${QARN_NVENC_8_2_DIR}/QarnNvencEntryPoints.cpp
  ${QARN_NVENC_8_2_DIR}/QarnNvidiaPresets.cpp)
target_include_directories(qarn_nvenc_8_2 PUBLIC ${QARN_NVENC_DIR} ${QARN_NVENC_8_2_DIR} ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qarn_nvenc_8_2 PUBLIC velk_engine_headers qarn_nvidia_headers qarn_engine_common_8_2
  ${CMAKE_DL_LIBS})

set_target_properties(qarn_nvenc_12_1 qarn_nvenc_8_2 PROPERTIES POSITION_INDEPENDENT_CODE ON)
