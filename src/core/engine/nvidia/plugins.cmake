# The engine plug-ins libvelkengine_nv_12.0_cuda_rev2.so (SDK 12.1) and libvelkengine_nv_10.0_cuda_rev1.so
# (SDK 8.2), each in two builds of the same sources:
# - the soft build (CPU kernel launchers, linked against the soft platform), in lib/softnv-engine/;
#   this is the one the tests run;
# - the GPU build (CUDA kernels and runtime, linked against the driver's libraries), in lib/, when a
#   CUDA toolkit is present.
# All export qarnCreateNvidiaEngine alone and leave the logger and QarnMediaPacket's constructor (and,
# for SDK 8.2, QarnRational::rescale) to the process that loads them (no libqarnutils).
if(NOT TARGET qarn_nvenc_12_1 AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/encoder.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/encoder.cmake)
endif()

set(QARN_PLUGIN_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/plugin_exports.map)
set(QARN_PLUGIN_12_1_NAME velkengine_nv_12.0_cuda_rev2)
set(QARN_PLUGIN_8_2_NAME velkengine_nv_10.0_cuda_rev1)
set(QARN_PLUGIN_12_1_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/QarnNvidiaEngine_12.1_CUDA.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Video_Codec_SDK_12.1/Qarn/VelkNvDecoder.cpp)
set(QARN_PLUGIN_8_2_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/QarnNvidiaEngine_8.2_CUDA.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Video_Codec_SDK_8.2/Qarn/VelkNvDecoder.cpp)

# The engine's own sources are compiled once per build and linked into its soft and GPU plug-ins,
# which differ only in the kernel library and the platform libraries they link.
set(QARN_ENGINE_KERNEL_DIRS_12_1 ${QARN_KERNELS_12_1_DIR} ${QARN_KERNELS_DIR})
set(QARN_ENGINE_KERNEL_DIRS_8_2 ${QARN_KERNELS_8_2_DIR} ${QARN_KERNELS_DIR})
foreach(build 12_1 8_2)
  add_library(qarn_engine_objects_${build} OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/QarnNvidiaEngineFactory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/QarnNvidiaCudaContext.cpp
    ${QARN_PLUGIN_${build}_SOURCES})
  set_target_properties(qarn_engine_objects_${build} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(qarn_engine_objects_${build} PRIVATE ${CMAKE_CURRENT_LIST_DIR}
    ${QARN_ENGINE_KERNEL_DIRS_${build}})
  target_link_libraries(qarn_engine_objects_${build} PRIVATE qarn_nvenc_${build} qarn_engine_common_${build}
    velk_engine_headers qarn_nvidia_headers)
endforeach()

# qarn_add_engine_plugin(<target> <build> <output dir> <kernel library> <further libraries...>)
function(qarn_add_engine_plugin target build output_dir kernels)
  add_library(${target} MODULE $<TARGET_OBJECTS:qarn_engine_objects_${build}>)
  target_link_libraries(${target} PRIVATE qarn_nvenc_${build} ${kernels} qarn_engine_common_${build}
    velk_engine_headers qarn_nvidia_headers ${ARGN})
  target_link_options(${target} PRIVATE -Wl,--version-script=${QARN_PLUGIN_EXPORTS} -Wl,--as-needed)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${QARN_PLUGIN_${build}_NAME}
    PREFIX lib
    SUFFIX .so
    LIBRARY_OUTPUT_DIRECTORY ${output_dir}
    LINK_DEPENDS ${QARN_PLUGIN_EXPORTS})
endfunction()

# The SDK 12.1 build links NVENC; the SDK 8.2 build opens it when it creates an encoder.
set(QARN_PLUGIN_12_1_SOFT_LIBS qarnsoftcuda qarnsoftnvcuvid qarn_softnvenc)
set(QARN_PLUGIN_8_2_SOFT_LIBS qarnsoftcuda qarnsoftcudart qarnsoftnvcuvid)
set(QARN_PLUGIN_12_1_GPU_LIBS CUDA::cuda_driver qarnsoftnvcuvid qarn_softnvenc)
set(QARN_PLUGIN_8_2_GPU_LIBS CUDA::cuda_driver CUDA::cudart_static qarnsoftnvcuvid)

foreach(build 12_1 8_2)
  qarn_add_engine_plugin(velkengine_nv_${build}_soft ${build} ${CMAKE_BINARY_DIR}/lib/softnv-engine
    qarn_kernels_cpu_${build} ${QARN_PLUGIN_${build}_SOFT_LIBS})
  # The soft platform's libraries carry the real sonames; the run path finds them (and the soft NVENC
  # that the SDK 8.2 build opens by name) without any setting.
  set_target_properties(velkengine_nv_${build}_soft PROPERTIES BUILD_RPATH ${QARN_SOFTNV_DIR})

  if(QARN_HAVE_CUDA)
    qarn_add_engine_plugin(velkengine_nv_${build}_gpu ${build} ${CMAKE_BINARY_DIR}/lib qarn_kernels_cuda_${build}
      ${QARN_PLUGIN_${build}_GPU_LIBS})
    # Linked against the soft NVDEC (and NVENC) libraries for their sonames only; on a GPU host the
    # driver's libnvcuvid.so.1 and libnvidia-encode.so.1 are found instead.
    set_target_properties(velkengine_nv_${build}_gpu PROPERTIES SKIP_BUILD_RPATH ON)
    # The GPU builds are what an appliance loads; the soft builds need the build tree's soft platform.
    install(TARGETS velkengine_nv_${build}_gpu LIBRARY DESTINATION lib)
  endif()
endforeach()
