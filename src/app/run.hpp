#pragma once

#include <string>
#include <vector>

#include "platform/paths.hpp"

namespace pictova::app {

using platform::resolve_app_dir;
using platform::resolve_data_dir;

// Builds the process-wide states and runs the window until it closes. Start-up
// failures write their message to standard error and end the process with status 101.
int run(int argc, char** argv);

// The content security policy of the embedded pages, without the inline script's hash.
std::string content_security_policy(const std::vector<std::string>& service_origins);

}  // namespace pictova::app
