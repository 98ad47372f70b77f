#include "app/commands_ai.hpp"

#include "ai/orchestrator.hpp"
#include "ai/pipeline.hpp"
#include "app/reply.hpp"
#include "security/security_state.hpp"

namespace pictova::app {

shell::Reply cmd_generate_ai_photo(const CommandArgs& args, const AppStates& states) {
  // Views into the arguments: up to 240 MiB of photos are never copied.
  auto images = args.text_list_view("base64Images");
  if (!images) return reject_text(images.error());
  if (!states.security) return reject_text("Security state unavailable");
  auto answer = ai::generate_ai_photo(*images, states.ai.get(), *states.security);
  if (!answer) return reject_text(answer.error());
  if (answer->returned_input) return reply_text_list(*images);
  return reply_text_list(answer->generated);
}

}  // namespace pictova::app
