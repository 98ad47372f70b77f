// The command handlers of WhatsApp sharing.
#pragma once

#include "app/commands.hpp"

namespace pictova::app {

// These handlers return their outcome as a reply, errors included. Only start and send read
// arguments; the other four share the signature so that the dispatcher can call them alike.
shell::Reply cmd_whatsapp_sharing_start(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_whatsapp_sharing_status(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_whatsapp_sharing_pair(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_whatsapp_sharing_send(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_whatsapp_sharing_stop(const CommandArgs& args, const AppStates& states);
shell::Reply cmd_whatsapp_sharing_logout(const CommandArgs& args, const AppStates& states);

}  // namespace pictova::app
