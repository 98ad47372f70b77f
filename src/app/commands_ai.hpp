// Command rows of the AI pipeline.
#pragma once

#include "app/args.hpp"
#include "app/commands.hpp"

namespace pictova::app {

shell::Reply cmd_generate_ai_photo(const CommandArgs& args, const AppStates& states);

}  // namespace pictova::app
