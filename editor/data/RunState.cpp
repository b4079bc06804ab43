/*
 * Holds the process's single run state and resets it to defaults.
 */
#include "RunState.h"

namespace {
TRunState g_state;
}

TRunState &RunState()
{
    return g_state;
}

void ResetRunState()
{
    g_state = TRunState();
}
