// Every command body of the program, gathered from the subsystems present in this build.
#pragma once

#include "dispatch/dispatch.hpp"

namespace sv::lib {

dispatch::Bodies all_bodies();

}  // namespace sv::lib
