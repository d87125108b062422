# GPU frame kernels. Each kernel's per-thread code lives in a header shared by the CUDA launchers
# (*.cu) and the CPU launchers (*Cpu.cpp); the soft build of a plug-in links the CPU library, the GPU
# build the CUDA library, with the same launcher signatures. kernels/ holds what both builds compile (the
# per-thread code they share, the texture samplers and the back ends); each SDK folder its launchers and
# its own kernels.
set(QARN_KERNELS_DIR ${CMAKE_CURRENT_LIST_DIR}/kernels)
set(QARN_KERNELS_12_1_DIR ${CMAKE_CURRENT_LIST_DIR}/Video_Codec_SDK_12.1/Qarn)
set(QARN_KERNELS_8_2_DIR ${CMAKE_CURRENT_LIST_DIR}/Video_Codec_SDK_8.2/Qarn)

# Each name stands for <name>.cu and <name>Cpu.cpp.
set(QARN_KERNELS_12_1_NAMES Resize ChromaLayout BitDepth Scale ColorSpace)
set(QARN_KERNELS_8_2_NAMES NvResize NvResizeYUV420 NvColorSpace)

function(qarn_add_kernel_libraries version dir)
  set(names ${ARGN})
  if(NOT names)
    return()
  endif()
  set(cpu_sources)
  set(cuda_sources)
  foreach(name ${names})
    list(APPEND cpu_sources ${dir}/${name}Cpu.cpp)
    list(APPEND cuda_sources ${dir}/${name}.cu)
  endforeach()
  set(include_dirs ${dir} ${QARN_KERNELS_DIR})

  add_library(qarn_kernels_cpu_${version} STATIC ${cpu_sources})
  target_include_directories(qarn_kernels_cpu_${version} PUBLIC ${include_dirs})
  set_target_properties(qarn_kernels_cpu_${version} PROPERTIES POSITION_INDEPENDENT_CODE ON)

  if(QARN_HAVE_CUDA)
    add_library(qarn_kernels_cuda_${version} STATIC ${cuda_sources})
    target_include_directories(qarn_kernels_cuda_${version} PUBLIC ${include_dirs})
    # The oldest architecture this toolkit accepts, plus PTX for newer cards.
    set_target_properties(qarn_kernels_cuda_${version} PROPERTIES
      POSITION_INDEPENDENT_CODE ON
      CUDA_ARCHITECTURES "75-real;75-virtual"
      CUDA_STANDARD 17
      CUDA_STANDARD_REQUIRED ON)
    # Failing runtime calls end the process through the engine's fatal report (status 18).
    target_link_libraries(qarn_kernels_cuda_${version} PUBLIC qarn_engine_common_${version} CUDA::cudart_static)
  endif()
endfunction()

qarn_add_kernel_libraries(12_1 ${QARN_KERNELS_12_1_DIR} ${QARN_KERNELS_12_1_NAMES})
qarn_add_kernel_libraries(8_2 ${QARN_KERNELS_8_2_DIR} ${QARN_KERNELS_8_2_NAMES})
