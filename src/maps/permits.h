// The online fetch permits are the station's bounded-wait semaphore.
#pragma once

#include "common/permits.h"

namespace vantor::maps {
using vantor::Permits;
}  // namespace vantor::maps
