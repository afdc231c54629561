// What the source of a command family includes: the context a body sees, the binding of a body
// to its row (`command_handler`), the argument structs and the records of the rows' rules.
#pragma once

#include "gui/argument_errors.h"
#include "gui/command_arguments.h"
#include "gui/command_handler.h"
#include "gui/dispatcher.h"
