#pragma once

// The argument readers are public (application commands read their arguments
// the same way); the shell's own sources may keep the short include.
#include "korvel/shell/args.hpp"
