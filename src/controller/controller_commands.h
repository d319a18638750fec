#pragma once
// The game-controller commands: controller_list, controller_snapshot, controller_environment,
// controller_start, controller_stop, controller_calibrate, controller_profiles and
// controller_save_profile; and the stop of the virtual controller at program exit.

#include <memory>

#include "commands/table_fwd.h"
#include "controller/controller.h"
#include "controller/controller_output.h"
#include "platform/clock.h"

namespace od::controller {

struct ControllerServices {
    std::shared_ptr<ControllerInput> input;
    std::shared_ptr<VirtualController> output;
    std::shared_ptr<platform::Clock> sleeper;  // the pauses of calibration
};

// The program's one set: this system's XInput, HID and vJoy facilities on the steady clock.
std::shared_ptr<const ControllerServices> system_controller_services();

// Stops the program's virtual controller, if one runs (the shell's exit handling).
void stop_virtual_controller();

commands::Added register_controller_commands(commands::CommandTable& table,
                                             std::shared_ptr<const ControllerServices> services);
commands::Added register_controller_commands(commands::CommandTable& table);

}  // namespace od::controller
