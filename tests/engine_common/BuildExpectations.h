// What differs between the two engine builds, for the expectations of the shared tests.
#pragma once

#include "QarnNvidiaBuild.h"

#if QARN_NVCSDK_BUILD == 121
#define TEST_MODULE_NAME "NVCSDK_12.1"
#define TEST_HAS_AV1 1
#else
#define TEST_MODULE_NAME "NVCSDK_8.2"
#define TEST_HAS_AV1 0
#endif
