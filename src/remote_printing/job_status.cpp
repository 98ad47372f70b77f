/*
 * Reads one print job from a server. The session and the job id are checked first;
 * run_print_server_operation then finds the server, sends the GET and decodes the answer as a
 * RemotePrintJob.
 */
#include "remote_printing/job_status.hpp"

#include "core/url.hpp"
#include "remote_printing/operation.hpp"
#include "security/security_state.hpp"

namespace pictova::remote_printing {

std::expected<RemotePrintJob, std::string> get_remote_print_job(const RemotePrinterDiscovery& state,
                                                                const security::SecurityState& security,
                                                                const std::string& server_id,
                                                                const std::string& job_id) {
  if (auto user = security::require_session(*security.auth); !user) return std::unexpected(std::move(user.error()));
  // Checked before the server is looked up, so a malformed id fails without any request being
  // sent.
  if (auto valid = validate_remote_id(job_id); !valid) return std::unexpected(std::move(valid.error()));
  PrintServerCall call{core::HttpMethod::Get, "/v1/jobs/" + core::percent_encode_path_segment(job_id), {},
                       "Unable to read print job status: ", {}};
  return run_print_server_operation<RemotePrintJob>(state, server_id, std::move(call), read_remote_print_job);
}

}  // namespace pictova::remote_printing
