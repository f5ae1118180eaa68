// An arrow the wrong way: the log channel reaching up into the run.
#include "run/repair_run.h"
#include "core/log.h"
