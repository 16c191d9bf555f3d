// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: errno's text for messages. Runs in every process of the program.
#include "tools/tachyx_sim/common.h"

#include <cstring>

namespace sim {

std::string errno_text(int error)
{
    if (error == 0)
        return "no error code";
    char buf[128];
    return std::string(strerror_r(error, buf, sizeof buf)) + " (errno " + std::to_string(error) + ")";
}

}  // namespace sim
