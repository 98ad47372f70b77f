// Reading a print job's state back from the print server that took it.
#pragma once

#include <expected>
#include <string>

#include "remote_printing/discovery.hpp"
#include "remote_printing/records.hpp"

namespace pictova::security {
struct SecurityState;
}

namespace pictova::remote_printing {

// The job as the server reports it now. `job_id` must be a UUID in one of its forms and
// goes into the path in the form given.
std::expected<RemotePrintJob, std::string> get_remote_print_job(const RemotePrinterDiscovery& state,
                                                                const security::SecurityState& security,
                                                                const std::string& server_id,
                                                                const std::string& job_id);

}  // namespace pictova::remote_printing
