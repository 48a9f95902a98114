// The ground floor reaching up: a target of the link room including the simulator, which it
// does not link. The build must refuse it.
#include "simulator/cardhost.h"

int floorWrongInclude()
{
    return 0;
}
