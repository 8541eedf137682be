// Every command body of the program, gathered from the subsystems present in this build.
#pragma once

#include "lib/dispatch.hpp"

namespace sv::app {

Bodies all_bodies();

}  // namespace sv::app
