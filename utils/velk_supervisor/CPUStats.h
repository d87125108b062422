// The statistics live with their helpers in stats/.
#pragma once

#include "stats/CPUStats.h"
