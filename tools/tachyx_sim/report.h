// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
// tachyx-sim: the result rendered for people (text) or scripts (one JSON
// object: start, intervals, end; or error). Runs in the supervisor.
#ifndef TACHYX_SIM_REPORT_H
#define TACHYX_SIM_REPORT_H

#include <string>

#include <nlohmann/json.hpp>

#include "tools/tachyx_sim/result.h"

namespace sim {

// What the run is about to do: the text announcement before the start.
std::string plan_text(const Config &cfg, const Plan &plan, bool have_plan, const std::string &what, double limit);
// The JSON "start" object.
nlohmann::json start_json(const Config &cfg, const Plan &plan, bool have_plan, const std::string &what, double limit);

std::string result_text(const Config &cfg, const Result &r);
// The whole JSON object of a run.
nlohmann::json result_json(const Config &cfg, const Result &r, nlohmann::json start);
// The object of a run that failed before or without a result.
nlohmann::json error_json(const std::string &message, int exit_status, nlohmann::json start = nullptr);

}  // namespace sim

#endif
