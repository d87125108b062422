# The SDK 12.1 build's hardware encoder: the NVENC session wrapper, the option tables and the encoder
# set-up. Static and position independent, for the plug-in. It links headers only: the plug-in links the
# NVENC library (in the soft build the soft libnvidia-encode.so.1), the CUDA driver and a kernel library
# (CPU or CUDA launchers, which provide the layout converters of the pixel-format table).
set(QARN_NVENC_12_1_DIR ${CMAKE_CURRENT_LIST_DIR}/Video_Codec_SDK_12.1/Qarn)
add_library(qarn_nvenc_12_1 STATIC
  ${QARN_NVENC_12_1_DIR}/QarnNvencStatus.cpp
  ${QARN_NVENC_12_1_DIR}/QarnNvidiaEncoderParams.cpp
  ${QARN_NVENC_12_1_DIR}/QarnNvencColorDescription.cpp
  ${QARN_NVENC_12_1_DIR}/VelkNvEncoder.cpp
  ${QARN_NVENC_12_1_DIR}/VelkNvEncoderGeometry.cpp
  ${QARN_NVENC_12_1_DIR}/VelkNvEncoderCuda.cpp
  ${QARN_NVENC_12_1_DIR}/QarnNvidiaEncoderSetup.cpp)
set_target_properties(qarn_nvenc_12_1 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(qarn_nvenc_12_1 PUBLIC ${QARN_NVENC_12_1_DIR} ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qarn_nvenc_12_1 PUBLIC velk_engine_headers qarn_nvidia_headers qarn_engine_common_12_1)
