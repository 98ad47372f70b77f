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
};

}  // namespace pictova::whatsapp_bridge
