#include "orvanta/console/console.h"

namespace orvanta {

std::mutex stdout_mutex;

}  // namespace orvanta
