// velshadow: the hidden companion program of the multi-channel link. The
// link starts it when a port's link first starts and tells it to close when
// no channel is in use; while it runs it polls the ports.
#include "companion_loop.h"

int main() { return vel::shadow::runCompanion(); }
