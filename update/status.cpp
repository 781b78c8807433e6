// Status queries and recovery after a dead update back end.
#include "zokfw/update.h"

extern "C" void handleBackendKilled(void)
{
}
