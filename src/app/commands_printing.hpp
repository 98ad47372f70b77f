// The printing commands' rows: argument reading and the PrintError replies.
#pragma once

#include "app/commands.hpp"

namespace pictova::app {

// Declares the printing handlers, each called with a command's arguments and the shared states and
// answering with one reply. They take CommandArgs by reference, so a forward declaration is enough
// here.
class CommandArgs;

shell::Reply cmd_print_photo(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_print_test_page(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_list_printers(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_get_printer_capabilities(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_get_print_job_status(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_cancel_print_job(const CommandArgs& args, const AppStates& states);

}  // namespace pictova::app
