/*
 * Finds a command by name, runs its body and hands the reply to the resolver, at once for a sync
 * command and from the task pool otherwise. The result says whether the name was known; when it is
 * false, the resolver has not been called.
 */
#include <exception>
#include <memory>

#include "app/args.hpp"
#include "app/commands.hpp"
#include "app/reply.hpp"
#include "core/json_value.hpp"
#include "core/runtime.hpp"

namespace pictova::app {

namespace {

// Names are compared exactly, and the first match wins. The pointer is valid only while the table
// stays unchanged.
const CommandSpec* find_command(const std::vector<CommandSpec>& table, std::string_view name) {
  for (const auto& spec : table)
    if (spec.name == name) return &spec;
  return nullptr;
}

shell::Reply run_body(const CommandSpec& spec, const AppStates& states, const shell::Invocation& inv) {
  try {
    // A body sent as JSON that the reader refuses (a lone surrogate escape of a cut
    // string, say) fails at the first argument with the reader's description.
    std::optional<core::StrictJson> payload;
    std::string unreadable;
    if (!inv.is_bytes) {
      auto parsed = core::parse_json_strict(inv.body);
      if (parsed) {
        payload = std::move(*parsed);
      } else {
        unreadable = std::move(parsed.error());
      }
    }
    // args points into payload, which lives only until the body returns.
    CommandArgs args(spec.name, payload ? &*payload : nullptr, inv.is_bytes, unreadable);
    return spec.body(args, states);
  } catch (const std::exception& e) {
    return reject_text("Command " + std::string(spec.name) + " failed: " + e.what());
  } catch (...) {
    return reject_text("Command " + std::string(spec.name) + " failed");
  }
}

}  // namespace

bool dispatch_command(const AppStates& states, shell::Invocation invocation, shell::Resolver resolve) {
  return dispatch_command_in(command_table(), states, std::move(invocation), std::move(resolve));
}

bool dispatch_command_in(const std::vector<CommandSpec>& table, const AppStates& states,
                         shell::Invocation invocation, shell::Resolver resolve) {
  const CommandSpec* spec = find_command(table, invocation.name);
  if (spec == nullptr) return false;
  if (spec->sync) {
    resolve(run_body(*spec, states, invocation));
    return true;
  }
  // The task owns copies of the states, but spec still points into the table, which must outlive
  // it.
  core::task_pool().post([spec, states, invocation = std::move(invocation), resolve = std::move(resolve)] {
    resolve(run_body(*spec, states, invocation));
  });
  return true;
}

}  // namespace pictova::app
