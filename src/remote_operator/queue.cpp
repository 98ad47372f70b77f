#include <algorithm>

#include "remote_operator/routes.hpp"
#include "remote_operator/server.hpp"

namespace pictova::remote_operator {

namespace {

// A copy of the oldest job still waiting, or none.
std::optional<OperatorJob> next_queued_job(OperatorState& state) {
  std::lock_guard lock(state.mutex);
  auto it = std::ranges::find_if(state.jobs, [](const OperatorJob& j) { return j.state == kJobQueued; });
  if (it == state.jobs.end()) return std::nullopt;
  return *it;
}

}  // namespace

OperatorResponse list_operator_jobs(OperatorContext& context, const OperatorRequest& request) {
  if (auto access = check_operator_access(context.state, request); !access) return access.error();
  nlohmann::ordered_json jobs = nlohmann::ordered_json::array();
  {
    std::lock_guard lock(context.state.mutex);
    for (auto it = context.state.jobs.rbegin(); it != context.state.jobs.rend(); ++it) jobs.push_back(*it);
  }
  return OperatorResponse::json(200, jobs);
}

void run_operator_print_worker(OperatorContext& context) {
  while (!context.wake.stopped()) {
    auto job = next_queued_job(context.state);
    if (!job) {
      if (!context.wake.wait()) return;
      continue;
    }
    update_operator_job(context.state, job->id, kJobPrinting, kJobPrintingMessage, std::nullopt);
    update_operator_job(context.state, job->id, kJobFailed, kJobFailedMessage, std::nullopt);
  }
}

}  // namespace pictova::remote_operator
