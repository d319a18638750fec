#pragma once
// The assistant's five commands on the facilities they use, handed in so that tests script
// every answer: the key's protection, the chat service, the recogniser and the runner that
// opens the speech settings.

#include <memory>

#include "assistant/tessly_chat.h"
#include "assistant/tessly_config.h"
#include "assistant/voice_input.h"
#include "commands/table_fwd.h"
#include "platform/data_protection.h"
#include "platform/process.h"

namespace od::assistant {

struct AssistantServices {
    std::shared_ptr<const platform::DataProtection> protection;
    ChatService chat;
    std::shared_ptr<Recognizer> recognizer;
    std::shared_ptr<platform::ProcessRunner> processes;  // starts the settings page
};

// This system's: DPAPI or the key file, the build's chat service, the system recogniser and the
// system tool runner.
std::shared_ptr<const AssistantServices> system_assistant_services();

commands::Added register_assistant_commands(commands::CommandTable& table,
                                            std::shared_ptr<const AssistantServices> services);
commands::Added register_assistant_commands(commands::CommandTable& table);

}  // namespace od::assistant
