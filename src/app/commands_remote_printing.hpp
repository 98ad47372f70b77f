// Command handlers of remote printing (print servers on the local network).
#pragma once

#include "app/args.hpp"
#include "app/commands.hpp"

namespace pictova::app {

// Each handler has the parameters with which the dispatcher calls a command's body, and returns
// its reply instead of resolving it. Depending on the command's sync flag it runs on the
// dispatching thread or on the task pool, so it must not count on either.
shell::Reply cmd_list_print_servers(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_connect_print_server(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_forget_manual_print_server(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_announce_print_server(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_get_print_server_assignment(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_get_remote_print_job(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_submit_remote_print(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_sync_print_server_gallery(const CommandArgs& args, const AppStates& states);

}  // namespace pictova::app
