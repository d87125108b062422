# The engine plug-in libvelkengine_nv_12.0_cuda_rev2.so, in two builds of the same sources:
# - the soft build (CPU kernel launchers, linked against the soft platform), in lib/softnv-engine/;
#   this is the one the tests run;
# - the GPU build (CUDA kernels and runtime, linked against the driver's libraries), in lib/, when a
#   CUDA toolkit is present.
# Both export qarnCreateNvidiaEngine alone and leave the logger and QarnMediaPacket's constructor to the
# process that loads them (no libqarnutils).
if(NOT TARGET qarn_nvenc_12_1 AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/encoder.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/encoder.cmake)
endif()

if(TARGET qarn_nvenc_12_1)
  set(QARN_PLUGIN_12_1_NAME velkengine_nv_12.0_cuda_rev2)
  set(QARN_PLUGIN_12_1_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/QarnNvidiaEngineFactory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/QarnNvidiaCudaContext.cpp
    ${CMAKE_CURRENT_LIST_DIR}/QarnNvidiaEngine_12.1_CUDA.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Video_Codec_SDK_12.1/Qarn/VelkNvDecoder.cpp)
  set(QARN_PLUGIN_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/plugin_exports.map)

  function(qarn_add_engine_plugin target output_dir kernels)
    add_library(${target} MODULE ${QARN_PLUGIN_12_1_SOURCES})
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_link_libraries(${target} PRIVATE qarn_nvenc_12_1 ${kernels} qarn_engine_common_12_1
      velk_engine_headers qarn_nvidia_headers ${ARGN})
    target_link_options(${target} PRIVATE -Wl,--version-script=${QARN_PLUGIN_EXPORTS} -Wl,--as-needed)
    set_target_properties(${target} PROPERTIES
      OUTPUT_NAME ${QARN_PLUGIN_12_1_NAME}
      PREFIX lib
      SUFFIX .so
      LIBRARY_OUTPUT_DIRECTORY ${output_dir}
      LINK_DEPENDS ${QARN_PLUGIN_EXPORTS})
  endfunction()

  qarn_add_engine_plugin(velkengine_nv_12_1_soft ${CMAKE_BINARY_DIR}/lib/softnv-engine qarn_kernels_cpu_12_1
    qarnsoftcuda qarnsoftnvcuvid qarn_softnvenc)
  # The soft platform's libraries carry the real sonames; the run path finds them without any setting.
  set_target_properties(velkengine_nv_12_1_soft PROPERTIES BUILD_RPATH ${QARN_SOFTNV_DIR})

  if(QARN_HAVE_CUDA)
    qarn_add_engine_plugin(velkengine_nv_12_1_gpu ${CMAKE_BINARY_DIR}/lib qarn_kernels_cuda_12_1
      CUDA::cuda_driver qarnsoftnvcuvid qarn_softnvenc)
    # Linked against the soft NVDEC and NVENC libraries for their sonames only; on a GPU host the
    # driver's libnvcuvid.so.1 and libnvidia-encode.so.1 are found instead.
    set_target_properties(velkengine_nv_12_1_gpu PROPERTIES SKIP_BUILD_RPATH ON)
  endif()
endif()
