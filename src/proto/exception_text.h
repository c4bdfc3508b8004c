#pragma once

#include <string>

#include "proto/orvaned/v1/fwd.h"

namespace orvane {

// How telemetry's summary of an error reads in a log line.
std::string to_string(orvaned::v1::ExceptionTyp typ);
std::string to_string(const orvaned::v1::Exception& exception);

}  // namespace orvane
