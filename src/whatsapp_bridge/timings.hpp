// Every wait of the messaging bridge, so that tests can run them in milliseconds.
#pragma once

#include <chrono>

namespace pictova::whatsapp_bridge {

struct WhatsappBridgeTimings {
  // Total time of one request to the bridge, from connecting until the reply is done with.
  std::chrono::milliseconds health_timeout{3000};
  std::chrono::milliseconds initialize_timeout{15000};
  std::chrono::milliseconds pairing_timeout{5000};
  std::chrono::milliseconds send_timeout{45000};
  std::chrono::milliseconds stop_timeout{8000};
  std::chrono::milliseconds logout_timeout{8000};
  std::chrono::milliseconds shutdown_timeout{2500};

  // The wait for a started bridge to answer "/health": tries, and the pause after each
  // failed one. Only the tries bound it.
  int health_tries = 25;
  std::chrono::milliseconds health_pause{120};
  // The stop at exit: the bound of the whole stop from the exit event, the time a bridge
  // gets to end by itself after "/shutdown", and the longest pause between two checks.
  std::chrono::milliseconds exit_bound{5000};
  std::chrono::milliseconds exit_grace{2000};
  std::chrono::milliseconds exit_check_pause{50};
  // How long ending a bridge waits for the processes killed below it to be gone.
  std::chrono::milliseconds kill_wait{1000};
};

}  // namespace pictova::whatsapp_bridge
