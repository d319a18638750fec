#include "assistant/voice_input.h"

namespace od::assistant {

std::unique_ptr<Recognizer> system_recognizer() {
    return std::make_unique<PowerShellRecognizer>(platform::make_system_tool_runner());
}

}  // namespace od::assistant
